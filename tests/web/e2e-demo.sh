#!/usr/bin/env bash
# Browser tests against the real demo (server + simulator in the board sandbox),
# a page of another origin attacking it, then screenshots of the main pages of
# that demo.
#   tests/web/e2e-demo.sh BUILD_DIR [SCREENSHOT_DIR]
# Root only (the sandbox). The demo runs in BUILD_DIR/e2e-demo on a free port
# of this machine's loopback and is stopped at the end, whatever happened.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd -P)
build=$(realpath "${1:?usage: e2e-demo.sh BUILD_DIR [SCREENSHOT_DIR]}")
shots=${2:-$build/e2e-screenshots}
run_dir=$build/e2e-demo

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
rm -rf "$run_dir"
mkdir -p "$run_dir" "$shots"

"$root/scripts/demo.sh" --no-build --fresh --runtime-dir "$run_dir" --port "$port" --build-dir "$build" \
  >"$build/e2e-demo.out" 2>&1 &
demo=$!
stop_demo() {
  "$root/scripts/demo.sh" --stop --runtime-dir "$run_dir" >/dev/null 2>&1 || true
  wait "$demo" 2>/dev/null || true
}
trap stop_demo EXIT

for _ in $(seq 1 900); do
  grep -q 'ostrel demo is running' "$build/e2e-demo.out" 2>/dev/null && break
  kill -0 "$demo" 2>/dev/null || { echo "e2e-demo: the demo did not start:" >&2; cat "$build/e2e-demo.out" >&2; exit 1; }
  sleep 0.2
done
grep -q 'ostrel demo is running' "$build/e2e-demo.out" || { echo "e2e-demo: the demo did not start within 3 minutes" >&2; exit 1; }

export OSTREL_E2E_BASE_URL="http://127.0.0.1:$port"
# faults are injected through the simulator's control socket; screenshots of them go with the others
export OSTREL_E2E_DEVSIM="$run_dir/devsim.sock" OSTREL_E2E_SHOTS="$shots"
cd "$root/web"
rc=0
npm run --silent e2e:demo || rc=$?
OSTREL_E2E_CALLS_LOG="$run_dir/sandbox/calls.log" node --test e2e/security.test.mjs || rc=$?
OSTREL_SHOT_DEVICE=1 node e2e/screenshots.mjs "$shots" >/dev/null || rc=$((rc ? rc : 1))
echo "e2e-demo: screenshots in $shots"
if [[ $rc != 0 ]]; then
  echo "e2e-demo: the end of the server's log:" >&2
  tail -n 20 "$run_dir/log/ostrelserver.log" >&2 2>/dev/null || true
fi
exit "$rc"
