#!/usr/bin/env bash
# Benchmarks of ostrelserver: CAN ingest, REST throughput, send_message latency,
# memory and start-up. Builds a Release tree of its own, runs everything and
# prints a markdown table. Not a test: nothing here passes or fails on speed.
#
# Usage: sudo bench/run.sh [--quick] [--skip-build] [--only inprocess|history|server]
#                          [--logconf FILE] [--results DIR] [--profile]
#                          [--phases startup,devices,flood,rest,errors,history,crowd]
#
# Needs root (the server runs in tools/sandbox/run-in-sandbox.sh, which creates
# namespaces) and installs its own extras (wrk, valgrind) with apt-get when they
# are missing. See bench/README.md.
set -euo pipefail

readonly REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${OSTREL_BENCH_BUILD:-$REPO/build-bench}"
ARM_BUILD="${OSTREL_BENCH_ARM_BUILD:-$REPO/build-bench-armhf}"
PYTHON=/usr/bin/python3
QUICK=0
SKIP_BUILD=0
ONLY=""
LOGCONF="$REPO/config/log.conf"
RESULTS=""
PROFILE=()
PHASES=()

while [[ $# -gt 0 ]]; do
  case "$1" in
    --quick) QUICK=1 ;;
    --skip-build) SKIP_BUILD=1 ;;
    --only) ONLY="$2"; shift ;;
    --logconf) LOGCONF="$(readlink -f "$2")"; shift ;;
    --results) RESULTS="$2"; shift ;;
    --profile) PROFILE=(--profile) ;;
    --phases) PHASES=(--phases "$2"); shift ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
case "$ONLY" in ""|inprocess|history|server) ;; *) echo "run.sh: --only inprocess|history|server" >&2; exit 2 ;; esac
[[ $(id -u) -eq 0 ]] || { echo "run.sh: needs root (the server runs in the board sandbox)" >&2; exit 2; }

RESULTS="${RESULTS:-$(mktemp -d /tmp/ostrel-bench.XXXXXX)}"
mkdir -p "$RESULTS"
RESULTS="$(readlink -f "$RESULTS")"
say() { echo "run.sh: $*" >&2; }

# Extras of the benchmark only; the project's own packages are in scripts/packages.txt.
missing=()
# qemu-user: the dynamic qemu-arm, which takes TCG plugins (the static one does not).
for pkg_cmd in wrk:wrk valgrind:valgrind linux-perf:perf qemu-user:qemu-arm; do
  command -v "${pkg_cmd#*:}" >/dev/null || missing+=("${pkg_cmd%%:*}")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  say "installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >&2
fi

if [[ $SKIP_BUILD -eq 0 ]]; then
  say "building the Release tree $BUILD"
  cmake -S "$REPO" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTREL_BUILD_TESTS=OFF \
    -DOSTREL_BUILD_BENCH=ON >&2
  cmake --build "$BUILD" --target ostrelserver ostrel-devsim ostrel-bench-ingest ostrel-bench-flood \
    ostrel-bench-civetweb ostrel-bench-rest ostrel-bench-history >&2
  if [[ -z "$ONLY" || "$ONLY" == inprocess ]]; then
    # The in-process programs for the box, counted under qemu-arm below.
    say "building the armhf Release tree $ARM_BUILD"
    OSTREL_BUILD_TARGET="ostrel-bench-ingest ostrel-bench-rest" "$REPO/scripts/build-armhf.sh" "$ARM_BUILD" \
      -DCMAKE_BUILD_TYPE=Release -DOSTREL_BUILD_TESTS=OFF -DOSTREL_BUILD_BENCH=ON >&2
  fi
fi

{
  echo "cpus=$(nproc)"
  echo "cpu_model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
  echo "load_start=$(cut -d' ' -f1-3 /proc/loadavg)"
  echo "logconf=$LOGCONF"
  echo "commit=$(git -C "$REPO" rev-parse --short HEAD 2>/dev/null || echo unknown)"
} >"$RESULTS/machine.txt"

if [[ $QUICK -eq 1 ]]; then
  FRAMES=100000; CG_FRAMES=5000
  SERVER_ARGS=(--startups 1 --idle-seconds 3 --flood-seconds 5 --flood-runs 1 --saturate-seconds 2 --rest-seconds 3 --rest-rounds 1 --crowd-seconds 8)
else
  FRAMES=1000000; CG_FRAMES=20000
  SERVER_ARGS=()
fi

if [[ -z "$ONLY" || "$ONLY" == inprocess ]]; then
  # (a) The receive path in one process, with the given logging configuration.
  mkdir -p "$RESULTS/ingest/log"
  say "CAN ingest in process: $FRAMES frames"
  OSTREL_LOG_DIR="$RESULTS/ingest/log" "$BUILD/bin/ostrel-bench-ingest" --logconf "$LOGCONF" \
    --errlist-dir "$RESULTS/ingest/errlist" --frames "$FRAMES" --out "$RESULTS/ingest.txt" \
    >"$RESULTS/ingest/console.log"
  # Instruction counts do not depend on the machine's load.
  say "CAN ingest under callgrind: $CG_FRAMES frames"
  rm -rf "$RESULTS/ingest/log" "$RESULTS/ingest/errlist" && mkdir -p "$RESULTS/ingest/log"
  OSTREL_LOG_DIR="$RESULTS/ingest/log" valgrind --tool=callgrind --instr-atstart=no \
    --callgrind-out-file="$RESULTS/ingest/callgrind.out" "$BUILD/bin/ostrel-bench-ingest" --logconf "$LOGCONF" \
    --errlist-dir "$RESULTS/ingest/errlist" --frames "$CG_FRAMES" --out "$RESULTS/ingest/callgrind-run.txt" \
    >"$RESULTS/ingest/console-callgrind.log" 2>"$RESULTS/ingest/valgrind.log"
  ir=$(sed -n 's/^totals: \([0-9]*\).*/\1/p' "$RESULTS/ingest/callgrind.out" | head -1)
  {
    echo "instructions=$ir"
    echo "frames=$CG_FRAMES"
    echo "instructions_per_frame=$((ir / CG_FRAMES))"
  } >"$RESULTS/ingest-callgrind.txt"

  # The same receive path with the event log and alarms of the application, faults
  # coming and going (one loop in 254 sets RTemp_Err each round, the one of the round
  # before clears it: 4 events a poll round), for their CPU and memory.
  say "CAN ingest with the event log and alarms, faults coming and going"
  rm -rf "$RESULTS/events" && mkdir -p "$RESULTS/events/log"
  OSTREL_LOG_DIR="$RESULTS/events/log" "$BUILD/bin/ostrel-bench-ingest" --logconf "$LOGCONF" \
    --errlist-dir "$RESULTS/events/errlist" --frames "$FRAMES" --events-dir "$RESULTS/events/log-native" \
    --fault-every 254 --out "$RESULTS/events-ingest.txt" >"$RESULTS/events/console.log"
  OSTREL_LOG_DIR="$RESULTS/events/log" valgrind --tool=callgrind --instr-atstart=no \
    --callgrind-out-file="$RESULTS/events/callgrind.out" "$BUILD/bin/ostrel-bench-ingest" --logconf "$LOGCONF" \
    --errlist-dir "$RESULTS/events/errlist-cg" --frames "$CG_FRAMES" --events-dir "$RESULTS/events/log-cg" \
    --fault-every 254 --out "$RESULTS/events/callgrind-run.txt" \
    >"$RESULTS/events/console-callgrind.log" 2>"$RESULTS/events/valgrind.log"
  {
    echo "instructions=$(sed -n 's/^totals: \([0-9]*\).*/\1/p' "$RESULTS/events/callgrind.out" | head -1)"
    echo "frames=$CG_FRAMES"
    sed -n 's/^events=/events=/p' "$RESULTS/events/callgrind-run.txt"
  } >"$RESULTS/events-callgrind.txt"

  # The REST handler's own instructions per request (tree walk, operation, JSON,
  # response, its logging), in process: independent of the machine's load.
  # rest_callgrind PATH [options of ostrel-bench-rest]: instructions per GET, in $ir
  # (the run's key=value lines stay in $RESULTS/rest/run.txt).
  rest_callgrind() {
    local path="$1"
    shift
    rm -rf "$RESULTS/rest" && mkdir -p "$RESULTS/rest/log"
    OSTREL_LOG_DIR="$RESULTS/rest/log" valgrind --tool=callgrind --collect-atstart=no \
      --toggle-collect='restapi::RESTRequestHandler::HandleAllRequests*' \
      --callgrind-out-file="$RESULTS/rest/callgrind.out" "$BUILD/bin/ostrel-bench-rest" --logconf "$LOGCONF" \
      --errlist-dir "$RESULTS/rest/errlist" --path "$path" --requests 50 --out "$RESULTS/rest/run.txt" "$@" \
      >"$RESULTS/rest/console.log" 2>"$RESULTS/rest/valgrind.log"
    ir=$(($(sed -n 's/^totals: \([0-9]*\).*/\1/p' "$RESULTS/rest/callgrind.out" | head -1) / 50))
  }
  : >"$RESULTS/rest-callgrind.txt"
  for path in /api /api/v1/devicemanager/devices '/api/v1/devicemanager/devices?cloops=1' \
      /api/v1/devicemanager/devices/5/props /api/v1/devicemanager/devices/5/cloops/0; do
    say "REST handler under callgrind: GET $path"
    rest_callgrind "$path"
    echo "$path=$ir" >>"$RESULTS/rest-callgrind.txt"
  done
  # An error list of 1,024 stored entries (the list's cap), per entry.
  say "REST handler under callgrind: GET an error list of 1,024 entries"
  rest_callgrind /api/v1/devicemanager/devices/5/errlist --errors 1024
  {
    echo "entries=1024"
    echo "instructions_per_get=$ir"
    echo "instructions_per_entry=$((ir / 1024))"
    echo "body_bytes=$(sed -n 's/^body_bytes=//p' "$RESULTS/rest/run.txt")"
  } >"$RESULTS/errlist-callgrind.txt"
  # The browser's poll: the device list with its loops, gzip accepted, every loop
  # holding a quick info; the loops unchanged between polls (a second tab, or the
  # same tab within the loops' 5 s), then with every loop changed before each poll
  # (rendering and compressing every time).
  say "REST handler under callgrind: the browser's poll"
  rest_callgrind '/api/v1/devicemanager/devices?cloops=1' --values 1 --accept-encoding 'gzip, deflate, br'
  {
    echo "unchanged=$ir"
    echo "gzip_answer_bytes=$(sed -n 's/^answer_bytes=//p' "$RESULTS/rest/run.txt")"
  } >"$RESULTS/poll-callgrind.txt"
  rest_callgrind '/api/v1/devicemanager/devices?cloops=1' --changing 1 --accept-encoding 'gzip, deflate, br'
  echo "changing=$ir" >>"$RESULTS/poll-callgrind.txt"
  # One Prometheus scrape of the same 127 devices x 4 loops, every loop's values present.
  say "metrics scrape under callgrind: GET /metrics"
  rm -rf "$RESULTS/rest" && mkdir -p "$RESULTS/rest/log"
  OSTREL_LOG_DIR="$RESULTS/rest/log" valgrind --tool=callgrind --collect-atstart=no \
    --toggle-collect='restapi::MetricsHandler::handleGet*' \
    --callgrind-out-file="$RESULTS/rest/callgrind.out" "$BUILD/bin/ostrel-bench-rest" --logconf "$LOGCONF" \
    --errlist-dir "$RESULTS/rest/errlist" --path /metrics --requests 50 --out "$RESULTS/rest/run.txt" \
    >"$RESULTS/rest/console.log" 2>"$RESULTS/rest/valgrind.log"
  ir=$(sed -n 's/^totals: \([0-9]*\).*/\1/p' "$RESULTS/rest/callgrind.out" | head -1)
  {
    echo "instructions_per_scrape=$((ir / 50))"
    echo "answer_bytes=$(sed -n 's/^answer_bytes=//p' "$RESULTS/rest/run.txt")"
  } >"$RESULTS/metrics-callgrind.txt"

  # The same ingest and REST handler rows for the armhf build: instructions counted
  # under qemu-arm by a TCG plugin built here, between the programs' markers
  # (bench/CountedRegion.h), divided as the callgrind rows are.
  say "armhf build under qemu-arm: CAN ingest and the REST handler"
  rm -rf "$RESULTS/arm" && mkdir -p "$RESULTS/arm"
  cc -O2 -Wall -Wextra -shared -fPIC -o "$RESULTS/arm/qemu_count_plugin.so" "$REPO/bench/qemu_count_plugin.c"
  # arm_count OUTFILE PROGRAM ARGS...: the instructions counted, in $ir.
  arm_count() {
    local out="$1"
    shift
    OSTREL_LOG_DIR="$RESULTS/arm/log" qemu-arm -L / -plugin "$RESULTS/arm/qemu_count_plugin.so,out=$out" "$@" \
      >"$RESULTS/arm/console.log" 2>&1
    ir=$(sed -n 's/^instructions=//p' "$out")
  }
  mkdir -p "$RESULTS/arm/log"
  arm_count "$RESULTS/arm/ingest-count.txt" "$ARM_BUILD/bin/ostrel-bench-ingest" --logconf "$LOGCONF" \
    --errlist-dir "$RESULTS/arm/errlist" --frames "$CG_FRAMES" --out "$RESULTS/arm/ingest-run.txt"
  echo "instructions_per_frame=$((ir / CG_FRAMES))" >"$RESULTS/arm-ingest.txt"
  : >"$RESULTS/arm-rest.txt"
  for path in /api /api/v1/devicemanager/devices '/api/v1/devicemanager/devices?cloops=1' \
      /api/v1/devicemanager/devices/5/props /api/v1/devicemanager/devices/5/cloops/0; do
    rm -rf "$RESULTS/arm/errlist"
    arm_count "$RESULTS/arm/rest-count.txt" "$ARM_BUILD/bin/ostrel-bench-rest" --logconf "$LOGCONF" \
      --errlist-dir "$RESULTS/arm/errlist" --path "$path" --requests 50 --out "$RESULTS/arm/rest-run.txt"
    echo "$path=$((ir / 50))" >>"$RESULTS/arm-rest.txt"
  done
fi

if [[ -z "$ONLY" || "$ONLY" == history ]]; then
  # The loops' history at 127 x 4 loops: a full history (7 days), an hour of polls
  # flushed every 30 s, and the two queries; instructions under callgrind.
  say "history: 7 days of 127 x 4 loops, an hour of polls, queries"
  H="$RESULTS/history"
  rm -rf "$H" && mkdir -p "$H"
  HB="$BUILD/bin/ostrel-bench-history"
  "$HB" --dir "$H" --phase fill >"$H/fill.txt"
  "$HB" --dir "$H" --phase record >"$H/record.txt"
  "$HB" --dir "$H" --phase query --repeat 3 >"$H/query.txt"
  # history_cg FUNCTION ARGS...: the instructions counted in FUNCTION, in $ir
  history_cg() {
    valgrind --tool=callgrind --collect-atstart=no --toggle-collect="$1" --callgrind-out-file="$H/callgrind.out" \
      "$HB" --dir "$H" "${@:2}" >/dev/null 2>"$H/valgrind.log"
    ir=$(sed -n 's/^totals: \([0-9]*\).*/\1/p' "$H/callgrind.out" | head -1)
  }
  samples=$((60 * 127 * 4))
  history_cg 'domain::HistoryRecorder::OnQuickInfo*' --phase record --rounds 60
  on_quick=$ir
  history_cg 'domain::HistoryStore::Write*' --phase record --rounds 60
  write=$ir
  history_cg 'domain::HistoryNode::Get*' --phase query --repeat 5 --only loop
  loop=$((ir / 5))
  history_cg 'domain::HistoryNode::Get*' --phase query --repeat 2 --only device
  device=$((ir / 2))
  {
    echo "per_sample_event_loop=$((on_quick / samples))"
    echo "per_sample_write=$((write / samples))"
    echo "loop_day=$loop"
    echo "device_week_csv=$device"
    sed 's/^/fill_/' "$H/fill.txt"
    sed 's/^/hour_/' "$H/record.txt"
    sed 's/^/query_/' "$H/query.txt"
  } >"$RESULTS/history.txt"
fi

if [[ -z "$ONLY" || "$ONLY" == server ]]; then
  say "server benchmarks in the board sandbox (about $([[ $QUICK -eq 1 ]] && echo 1 || echo 4) minutes)"
  mkdir -p "$RESULTS/server"
  "$REPO/tools/sandbox/run-in-sandbox.sh" -- "$PYTHON" "$REPO/bench/lib/inside.py" --build "$BUILD" \
    --repo "$REPO" --work "$RESULTS/server" --out "$RESULTS/server.json" --logconf "$LOGCONF" \
    "${SERVER_ARGS[@]}" "${PROFILE[@]}" "${PHASES[@]}"
  if [[ ${#PHASES[@]} -eq 0 || ",${PHASES[1]}," == *,flood,* ]]; then
    # The flood once more with receive queues of SocketCAN's order (its default
    # receive buffer holds a few hundred frames; the emulated bus's holds 10).
    say "CAN flood with 256-frame bus queues"
    "$REPO/tools/sandbox/run-in-sandbox.sh" -- "$PYTHON" "$REPO/bench/lib/inside.py" --build "$BUILD" \
      --repo "$REPO" --work "$RESULTS/server-q256" --out "$RESULTS/server-q256.json" --logconf "$LOGCONF" \
      --phases flood --bus-queue 256 "${SERVER_ARGS[@]}"
  fi
fi

echo "load_end=$(cut -d' ' -f1-3 /proc/loadavg)" >>"$RESULTS/machine.txt"
"$PYTHON" "$REPO/bench/lib/report.py" "$RESULTS"
say "details in $RESULTS"
