#!/usr/bin/env bash
# The demo: ostrelserver on an emulated CAN bus with simulated devices, a real
# Graphite carbon-cache, and the browser application on http://localhost:8080.
#
#   scripts/demo.sh [options] [-- simulator options]
#
#   --runtime-dir DIR  everything the demo writes: property store, error lists,
#                      file areas, logs, Graphite data (default ./run/demo; kept
#                      between runs)
#   --port P           loopback port of this machine for the browser app and the
#                      API (default 8080)
#   --no-build         use what is built; no package set-up, no builds
#   --build-dir DIR    build directory of the programs (default ./build)
#   --fresh            empty the runtime directory first
#   --stop             stop the demo that runs in the runtime directory
#   -h, --help         this text
#
# Options after "--" go to the simulator (devices given there replace its
# three default devices), e.g.
#   scripts/demo.sh -- --device addr=5,loops=2 --alive-period 2000
#
# The server runs in the board sandbox (tools/sandbox/run-in-sandbox.sh): its
# network, CAN and clock settings and a reboot from the browser are recorded by
# stand-in commands instead of changing this machine. carbon-cache runs inside
# the sandbox too; the simulator runs on this machine; the bus between them is
# a directory. The sandbox needs root: as another user the demo asks sudo.
#
# The demo runs until Ctrl-C, SIGTERM, or "scripts/demo.sh --stop"; then it
# stops everything it started.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
self="$root/scripts/demo.sh"

usage() { sed -n '2,/^set -euo/p' "$self" | sed -e '$d' -e 's/^# \{0,1\}//'; }
die() { echo "demo: $*" >&2; exit 1; }

run_dir="$root/run/demo"
port=8080
build_dir="$root/build"
do_build=1
fresh=0
stop=0
sim_args=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --runtime-dir) run_dir="${2:?--runtime-dir needs a directory}"; shift 2 ;;
    --port) port="${2:?--port needs a number}"; shift 2 ;;
    --build-dir) build_dir="${2:?--build-dir needs a directory}"; shift 2 ;;
    --no-build) do_build=0; shift ;;
    --fresh) fresh=1; shift ;;
    --stop) stop=1; shift ;;
    -h|--help) usage; exit 0 ;;
    --) shift; sim_args=("$@"); break ;;
    *) echo "demo: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
done
[[ "$port" =~ ^[0-9]+$ && "$port" -ge 1 && "$port" -le 65535 ]] || die "--port needs a port number"
run_dir=$(realpath -m "$run_dir")
build_dir=$(realpath -m "$build_dir")
# The paths go into JSON and carbon's configuration as they are.
[[ "$run_dir$build_dir$root" != *[\"\\]* ]] || die "paths with quotes or backslashes are not supported"

# A process that has ended but was not yet collected by its parent (a zombie) counts as gone.
pid_alive() {
  [[ -n "${1:-}" ]] && kill -0 "$1" 2>/dev/null || return 1
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [[ ${stat:0:1} != Z ]]
}
# Places the sandbox keeps private (it refuses to share them).
system_dir() {
  case "$1/" in
    /|/etc/*|/usr/*|/bin/*|/sbin/*|/lib*|/var/*|/data/*|/sys/*|/proc/*|/dev/*|/boot/*|/run/*|/ostrelserver/*) return 0 ;;
  esac
  return 1
}
demo_pid() { cat "$run_dir/demo.pid" 2>/dev/null || true; }

if [[ $stop == 1 ]]; then
  pid=$(demo_pid)
  pid_alive "$pid" || { echo "demo: no demo running in $run_dir"; exit 1; }
  kill -TERM "$pid"
  deadline=$((SECONDS + 60))
  while [[ $SECONDS -lt $deadline ]]; do
    pid_alive "$pid" || { echo "demo: stopped"; exit 0; }
    sleep 0.1
  done
  die "the demo (pid $pid) did not stop within a minute"
fi

system_dir "$run_dir" && die "the runtime directory must lie outside the system's directories (not $run_dir)"
# Only a directory the demo made (or an empty one) is ever emptied by --fresh.
marker="$run_dir/.ostrel-demo"
if [[ -d "$run_dir" && ! -e "$marker" && -n "$(ls -A "$run_dir")" ]]; then
  die "$run_dir holds other files; give the demo a directory of its own (--runtime-dir)"
fi
mkdir -p "$run_dir"
: >"$marker"
if pid_alive "$(demo_pid)"; then
  die "a demo already runs in $run_dir (pid $(demo_pid)); stop it with: $self --stop --runtime-dir $run_dir"
fi

if [[ $do_build == 1 ]]; then
  system_dir "$build_dir" && die "the build directory must lie outside the system's directories (not $build_dir)"
  "$root/scripts/setup.sh"
  cmake -S "$root" -B "$build_dir" -G Ninja >/dev/null
  cmake --build "$build_dir" --target ostrelserver ostrel-devsim
  "$root/scripts/build-web.sh"
fi

if [[ $(id -u) != 0 ]]; then
  command -v sudo >/dev/null || die "the board sandbox needs root, and sudo is missing"
  echo "demo: the board sandbox needs root; continuing with sudo"
  again=(--no-build --runtime-dir "$run_dir" --port "$port" --build-dir "$build_dir")
  [[ $fresh == 0 ]] || again+=(--fresh)
  exec sudo -- "$self" "${again[@]}" ${sim_args[@]+-- "${sim_args[@]}"}
fi

server="$build_dir/bin/ostrelserver"
devsim="$build_dir/bin/ostrel-devsim"
docroot="$root/web/dist"
for f in "$server" "$devsim"; do
  [[ -x "$f" ]] || die "$f is missing: build it (scripts/demo.sh without --no-build does)"
done
[[ -f "$docroot/index.html" ]] || die "$docroot is not built: run scripts/build-web.sh"
for tool in carbon-cache socat curl unshare; do
  command -v "$tool" >/dev/null || die "$tool is missing: run scripts/setup.sh"
done
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  die "port $port on 127.0.0.1 is taken; choose another with --port"
fi

# ---------------------------------------------------------------------------
# The runtime directory
# ---------------------------------------------------------------------------
if [[ $fresh == 1 ]]; then
  for d in bus pstore errlist files log carbon sandbox; do rm -rf "${run_dir:?}/$d"; done
fi
mkdir -p "$run_dir"/{bus,pstore,errlist,log,carbon/storage,sandbox} \
         "$run_dir"/files/{config/system,config/user,update,syslog}
# Sockets of an earlier run that ended without cleaning up.
rm -f "$run_dir"/bus/*.sock "$run_dir"/bus/*.bind "$run_dir/devsim.sock" "$run_dir/server.pid"
echo $$ >"$run_dir/demo.pid"

cat >"$run_dir/ostrelserver.conf" <<EOF
{
    "logconf": "$root/config/log.conf",
    "server": { "docroot": "$docroot", "listen": "8080" },
    "propertystore": { "filepath": "$run_dir/pstore", "filename": "ostrel_pstore.xml" },
    "platform": { "canbus": { "0": { "itfname": "can0", "emulation": "$run_dir/bus" } } },
    "errlist": { "dir": "$run_dir/errlist" },
    "files": {
        "config": {
            "system": { "root": "$run_dir/files/config/system" },
            "user": { "root": "$run_dir/files/config/user" }
        },
        "update": { "root": "$run_dir/files/update" },
        "syslog": { "root": "$run_dir/files/syslog" },
        "applog": { "root": "$run_dir/log" }
    },
    "logclient": { "host": "127.0.0.1", "port": "2003" }
}
EOF

# carbon-cache of the sandbox: all its files below the runtime directory,
# loopback only, no tags (they would post to a graphite-web that is not there).
# The control loops send a value every 30 to 35 seconds: one slot per 10 s.
cat >"$run_dir/carbon/carbon.conf" <<EOF
[cache]
STORAGE_DIR = $run_dir/carbon/storage/
LOCAL_DATA_DIR = $run_dir/carbon/storage/whisper/
WHITELISTS_DIR = $run_dir/carbon/storage/lists/
LOG_DIR = $run_dir/log/
PID_DIR = $run_dir/carbon/
ENABLE_LOGROTATION = False
MAX_CACHE_SIZE = inf
MAX_UPDATES_PER_SECOND = 500
MAX_CREATES_PER_MINUTE = inf
LINE_RECEIVER_INTERFACE = 127.0.0.1
LINE_RECEIVER_PORT = 2003
ENABLE_UDP_LISTENER = False
PICKLE_RECEIVER_INTERFACE = 127.0.0.1
PICKLE_RECEIVER_PORT = 0
CACHE_QUERY_INTERFACE = 127.0.0.1
CACHE_QUERY_PORT = 7002
LOG_LISTENER_CONNECTIONS = False
LOG_UPDATES = False
ENABLE_TAGS = False
EOF
printf '[ostrel]\npattern = .*\nretentions = 10s:1d,60s:30d\n' >"$run_dir/carbon/storage-schemas.conf"

# The server stamps Graphite values with its local time read as UTC; whisper
# refuses points from the future, so east of UTC the server runs on UTC.
server_tz=""
case "$(date +%z)" in
  +0000|-*) ;;
  *) server_tz="UTC0"
     echo "demo: this machine's clock is $(date +%Z) (east of UTC): the server runs on UTC," \
          "so that carbon-cache accepts its time stamps" ;;
esac

# ---------------------------------------------------------------------------
# Start: simulator, then the sandbox with carbon-cache and the server
# ---------------------------------------------------------------------------
sim_pid=""
box_pid=""
stopping=0

stop_all() {
  trap '' INT TERM
  echo
  echo "demo: stopping..."
  local pid
  pid=$(cat "$run_dir/server.pid" 2>/dev/null || true)
  if pid_alive "$pid"; then kill -TERM "$pid" 2>/dev/null || true; fi
  if [[ -n "$box_pid" ]]; then
    local deadline=$((SECONDS + 30))
    while [[ $SECONDS -lt $deadline ]] && pid_alive "$box_pid"; do sleep 0.1; done
    if pid_alive "$box_pid"; then
      echo "demo: the server did not stop within 30 s; killing it"
      pid_alive "$pid" && kill -KILL "$pid" 2>/dev/null || true
    fi
    wait "$box_pid" 2>/dev/null || true
  fi
  if pid_alive "$sim_pid"; then kill -TERM "$sim_pid" 2>/dev/null || true; fi
  [[ -z "$sim_pid" ]] || wait "$sim_pid" 2>/dev/null || true
  rm -f "$run_dir/demo.pid" "$run_dir/server.pid"
  echo "demo: stopped; everything it wrote is in $run_dir"
}
trap 'stopping=1' INT TERM
trap 'rm -f "$run_dir/demo.pid"' EXIT

"$devsim" --bus-dir "$run_dir/bus" --control "$run_dir/devsim.sock" ${sim_args[@]+"${sim_args[@]}"} \
  >>"$run_dir/log/devsim.log" 2>&1 &
sim_pid=$!

shares=(--share "$run_dir")
# The checkout (binaries, web/dist, these scripts); from a system place it is
# seen through the sandbox's read-only view of the root file system instead.
system_dir "$root" || shares+=(--share "$root")
"$root/tools/sandbox/run-in-sandbox.sh" --forward "$port:8080" "${shares[@]}" \
  --state-dir "$run_dir/sandbox" -- "$root/scripts/demo-box.sh" "$run_dir" "$server" "$server_tz" \
  >>"$run_dir/log/sandbox.log" 2>&1 &
box_pid=$!

# Up when the API answers through the forward.
ready=0
deadline=$((SECONDS + 180))
while [[ $stopping == 0 && $SECONDS -lt $deadline ]]; do
  pid_alive "$box_pid" && pid_alive "$sim_pid" || break
  if curl -fs -o /dev/null --max-time 5 "http://127.0.0.1:$port/api"; then ready=1; break; fi
  sleep 0.2
done
if [[ $ready == 0 ]]; then
  [[ $stopping == 1 ]] || {
    echo "demo: the server did not come up; the ends of its logs:" >&2
    for f in sandbox.log server.out devsim.log; do
      [[ -f "$run_dir/log/$f" ]] && { echo "== log/$f"; tail -n 5 "$run_dir/log/$f"; } >&2
    done
  }
  stop_all
  exit 1
fi

devices=$(grep -o 'simulating .*' "$run_dir/log/devsim.log" | tail -n 1 || true)
cat <<EOF

ostrel demo is running. Runtime directory: $run_dir

  Browser app   http://localhost:$port/            (web/dist, served by ostrelserver)
  REST API      http://localhost:$port/api/v1/devicemanager/devices
  ostrelserver  pid $(cat "$run_dir/server.pid" 2>/dev/null || echo "?"), in the board sandbox: own network
                (eth0 192.168.7.2/24), private /etc, stand-ins for ifup/ifdown/date/hwclock/reboot;
                127.0.0.1:$port here is forwarded (socat) to its port 8080
                config        $run_dir/ostrelserver.conf
                log           $run_dir/log/ostrelserver.log (console: log/server.out)
                devices       $run_dir/pstore/ostrel_pstore.xml (after a save), error lists in errlist/
                file areas    $run_dir/files/, application logs = log/
                board calls   $run_dir/sandbox/calls.log (network, clock, reboot from the browser)
  carbon-cache  in the sandbox on 127.0.0.1:2003; whisper files in $run_dir/carbon/storage/whisper/
                (<device>/<loop>/RTemp.wsp ...; a connected loop sends every 30 s; save the devices first)
                e.g. whisper-fetch --from=\$(( \$(date +%s) - 3600 )) $run_dir/carbon/storage/whisper/1/0/RTemp.wsp
  ostrel-devsim pid $sim_pid on the emulated CAN bus $run_dir/bus
                ${devices:-devices: see log/devsim.log}
                control: socat - UNIX-CONNECT:$run_dir/devsim.sock   (type "help", e.g. "error 2 42 1")

Press Ctrl-C to stop everything.
EOF

failed=0
while [[ $stopping == 0 ]]; do
  wait -n "$sim_pid" "$box_pid" 2>/dev/null || true
  [[ $stopping == 0 ]] || break
  if ! pid_alive "$box_pid"; then
    echo "demo: the server's sandbox ended unexpectedly; see $run_dir/log/server.out and log/sandbox.log" >&2
    failed=1
    break
  fi
  if ! pid_alive "$sim_pid"; then
    echo "demo: the simulator ended unexpectedly; see $run_dir/log/devsim.log" >&2
    failed=1
    break
  fi
done
stop_all
exit "$failed"
