#!/usr/bin/env bash
# The box of scripts/demo.sh, run inside the board sandbox: carbon-cache, then
# ostrelserver. It ends when the server ends (SIGTERM or SIGINT to the server,
# whose pid is in RUNTIME_DIR/server.pid), and stops carbon-cache then.
#
#   demo-box.sh RUNTIME_DIR SERVER_BINARY [TZ_FOR_THE_SERVER]
set -uo pipefail
run_dir="$1"
server="$2"
server_tz="${3:-}"

[[ "${OSTREL_SANDBOX:-}" == 1 ]] || { echo "demo-box: runs only inside tools/sandbox/run-in-sandbox.sh" >&2; exit 2; }

# Foreground mode (--debug): the process stays our child and logs to its output.
# The server connects to it only when the first value is due (30 s after a loop
# appears), so both start at once.
PYTHONDONTWRITEBYTECODE=1 carbon-cache --config="$run_dir/carbon/carbon.conf" --debug start \
  >>"$run_dir/log/carbon.log" 2>&1 &
carbon=$!

if [[ -n "$server_tz" ]]; then export TZ="$server_tz"; fi
OSTREL_LOG_DIR="$run_dir/log" "$server" --config="$run_dir/ostrelserver.conf" >>"$run_dir/log/server.out" 2>&1 &
srv=$!
echo "$srv" >"$run_dir/server.pid"

# A signal for this script goes to the server; the loop then waits for its end.
trap 'kill -TERM "$srv" 2>/dev/null' INT TERM
while kill -0 "$srv" 2>/dev/null; do
  wait "$srv"
done
wait "$srv"
rc=$?
rm -f "$run_dir/server.pid"

if ! kill -TERM "$carbon" 2>/dev/null; then
  echo "demo-box: carbon-cache had ended before the server (see $run_dir/log/carbon.log)" >&2
fi
wait "$carbon" 2>/dev/null
exit "$rc"
