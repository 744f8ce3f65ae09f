#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang-15, AddressSanitizer + UndefinedBehaviorSanitizer)
# in a build tree of their own and runs them, each for a bounded time.
#
#   scripts/fuzz.sh [options] [harness...] [-- libFuzzer flags]
#
#   --time SECONDS     how long each harness runs (default 60)
#   --jobs N           harnesses that run at the same time (default 2)
#   --nice N           niceness of the harnesses (default 10)
#   --build-dir DIR    build tree (default ./build-fuzz)
#   --out DIR          corpus growth, logs and reproducers (default BUILD/fuzz-out)
#   --no-build         run what is built
#   --list             print the harness names and exit
#   -h, --help         this text
#
# Harnesses (all when none is named): fieldbus, rest, files, stored, settings, http,
# boxnode, canport. Each
# starts from its seeds in fuzz/corpus/NAME with its dictionary from fuzz/dict; what it
# adds to the corpus stays in OUT/NAME/corpus. A harness that fails (a sanitizer
# report, a violated property, a leak, a time-out) makes the script exit with status
# 1 after printing the end of its log and each reproducer's path, hexdump and base64;
#   BUILD/bin/fuzz_NAME REPRODUCER
# replays one. Fuzz one harness for an hour:  scripts/fuzz.sh --time 3600 fieldbus
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
self="$root/scripts/fuzz.sh"

usage() { sed -n '2,/^set -euo/p' "$self" | sed -e '$d' -e 's/^# \{0,1\}//'; }
die() { echo "fuzz: $*" >&2; exit 2; }

all_harnesses=(fieldbus rest files stored settings http boxnode canport)
declare -A dictionary=([fieldbus]=fieldbus.dict [rest]=http.dict [files]=http.dict [settings]=http.dict
                       [http]=http.dict)

seconds=60
jobs=2
niceness=10
build_dir="$root/build-fuzz"
out_dir=""
do_build=1
harnesses=()
extra=()
is_count() { [[ "$1" =~ ^[0-9]+$ ]] && [ "$1" -gt 0 ]; }

while [ $# -gt 0 ]; do
  case "$1" in
    --time) is_count "${2:-}" || die "--time needs a number of seconds"; seconds=$2; shift 2 ;;
    --jobs) is_count "${2:-}" || die "--jobs needs a positive number"; jobs=$2; shift 2 ;;
    --nice) [[ "${2:-}" =~ ^-?[0-9]+$ ]] || die "--nice needs a number"; niceness=$2; shift 2 ;;
    --build-dir) [ -n "${2:-}" ] || die "--build-dir needs a directory"; build_dir=$2; shift 2 ;;
    --out) [ -n "${2:-}" ] || die "--out needs a directory"; out_dir=$2; shift 2 ;;
    --no-build) do_build=0; shift ;;
    --list) printf '%s\n' "${all_harnesses[@]}"; exit 0 ;;
    -h|--help) usage; exit 0 ;;
    --) shift; extra=("$@"); break ;;
    -*) usage >&2; die "unknown option $1" ;;
    *)
      [[ " ${all_harnesses[*]} " == *" $1 "* ]] || die "unknown harness '$1' (--list names them)"
      harnesses+=("$1"); shift ;;
  esac
done
[ ${#harnesses[@]} -gt 0 ] || harnesses=("${all_harnesses[@]}")
build_dir=$(mkdir -p "$build_dir" && cd "$build_dir" && pwd -P)
out_dir=${out_dir:-$build_dir/fuzz-out}

if [ "$do_build" = 1 ]; then
  "$root/scripts/install-packages.sh" clang-15 libclang-common-15-dev cmake ninja-build pkg-config \
    libboost-dev libboost-system-dev libboost-filesystem-dev libboost-date-time-dev liblog4cpp5-dev libcivetweb-dev
  # Only the harnesses and what they link: the rest of the tree is the GCC builds' job.
  # clang's warnings are fatal here too, as GCC's are in the other builds.
  OSTREL_BUILD_TARGET=fuzzers "$root/scripts/build.sh" "$build_dir" \
    -DCMAKE_CXX_COMPILER=clang++-15 -DCMAKE_BUILD_TYPE=Fuzz -DOSTREL_BUILD_FUZZ=ON \
    -DOSTREL_BUILD_TESTS=OFF -DOSTREL_WERROR=ON -DOSTREL_BUILD_BENCH=OFF >"$build_dir/build.log" 2>&1 ||
    { tail -n 40 "$build_dir/build.log" >&2; die "the build failed; its log is $build_dir/build.log"; }
fi
for name in "${harnesses[@]}"; do
  [ -x "$build_dir/bin/fuzz_$name" ] || die "$build_dir/bin/fuzz_$name is not built"
done

# Runs one harness; its status is that of libFuzzer.
run_one() {
  local name=$1 dir="$out_dir/$1"
  mkdir -p "$dir/corpus" "$dir/crashes"
  local flags=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1
               -artifact_prefix="$dir/crashes/")
  if [ -n "${dictionary[$name]:-}" ]; then
    flags+=(-dict="$root/fuzz/dict/${dictionary[$name]}")
  fi
  nice -n "$niceness" "$build_dir/bin/fuzz_$name" "${flags[@]}" "${extra[@]}" \
    "$dir/corpus" "$root/fuzz/corpus/$name" >"$dir/log" 2>&1
}

# What a run reached, from libFuzzer's last status line and final statistics.
summary() {
  local log="$out_dir/$1/log"
  local last
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
  printf '%-9s %s | %s\n' "$1" "$(grep -E 'stat::(number_of_executed_units|average_exec_per_sec)' "$log" |
    sed 's/.*stat::\([a-z_]*\): *\(.*\)/\1=\2/' | tr '\n' ' ')" "$last"
}

report_failure() {
  local name=$1 dir="$out_dir/$1"
  echo "=== fuzz_$name FAILED; end of $dir/log:"
  tail -n 60 "$dir/log"
  for file in "$dir"/crashes/*; do
    [ -f "$file" ] || continue
    echo "--- reproducer $file ($(stat -c %s "$file") bytes); replay: $build_dir/bin/fuzz_$name $file"
    od -A x -t x1z -v "$file" | head -n 64
    echo "--- base64:"
    base64 -w 76 "$file"
  done
}

rm -rf "${harnesses[@]/#/$out_dir/}"
echo "fuzz: ${harnesses[*]} for ${seconds}s each, $jobs at a time; output in $out_dir"
declare -A pids=()
failed=()
wait_for_one() {
  local done_pid="" status=0 name
  wait -n -p done_pid || status=$?
  for name in "${!pids[@]}"; do
    if [ "${pids[$name]}" = "$done_pid" ]; then
      summary "$name"
      [ "$status" = 0 ] || failed+=("$name")
      unset "pids[$name]"
    fi
  done
}
for name in "${harnesses[@]}"; do
  while [ ${#pids[@]} -ge "$jobs" ]; do wait_for_one; done
  run_one "$name" &
  pids[$name]=$!
done
while [ ${#pids[@]} -gt 0 ]; do wait_for_one; done

for name in "${failed[@]}"; do
  report_failure "$name"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: FAILED: ${failed[*]}"
  exit 1
fi
echo "fuzz: all passed"
