#!/usr/bin/env bash
# The browser application behind the digest login, in headless Chromium: the
# real server with a login file of two users serves web/dist.
#   tools/sandbox/run-in-sandbox.sh tests/web/e2e-login.sh BUILD_DIR
# Inside the board sandbox only (the server changes the board at start).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd -P)
build=$(realpath "${1:?usage: e2e-login.sh BUILD_DIR}")
[[ "${OSTREL_SANDBOX:-}" == 1 ]] || { echo "e2e-login: run it inside tools/sandbox/run-in-sandbox.sh" >&2; exit 2; }
work=$(mktemp -d /tmp/ostrel-e2e-login.XXXXXX)
port=8080
server=""
finish() {
  if [[ -n "$server" ]]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap finish EXIT

ha1() { printf '%s' "$1:ostrelbox:$2" | md5sum | cut -d' ' -f1; }
printf '%s\n' "reader:ostrelbox:$(ha1 reader read-pw)" "admin:ostrelbox:$(ha1 admin full-pw)" >"$work/htdigest"
mkdir -p "$work/bus" "$work/log"
cat >"$work/ostrelserver.conf" <<JSON
{"logconf": "$root/config/log.conf",
 "server": {"docroot": "$root/web/dist", "listen": "$port",
            "auth": {"file": "$work/htdigest", "full": "admin", "read": "reader"}},
 "propertystore": {"filepath": "$work/pstore", "filename": "ostrel_pstore.xml"},
 "platform": {"canbus": {"0": {"emulation": "$work/bus"}}},
 "errlist": {"dir": "$work/errlist"},
 "files": {"config": {"system": {"root": "$work/files/system"}, "user": {"root": "$work/files/user"}},
           "update": {"root": "$work/files/update"}, "syslog": {"root": "$work/files/syslog"},
           "applog": {"root": "$work/log"}},
 "logclient": {"host": "127.0.0.1", "port": "9"}}
JSON
OSTREL_LOG_DIR="$work/log" "$build/bin/ostrelserver" --config="$work/ostrelserver.conf" >"$work/server.out" 2>&1 &
server=$!
for _ in $(seq 1 300); do
  [[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/api") == 401 ]] && break
  kill -0 "$server" 2>/dev/null || { echo "e2e-login: the server ended:" >&2; cat "$work/server.out" >&2; exit 1; }
  sleep 0.2
done

cd "$root/web"
OSTREL_E2E_BASE_URL="http://127.0.0.1:$port" OSTREL_E2E_LOGINS="reader:read-pw,admin:full-pw" \
  node --test e2e/login.test.mjs
