#!/usr/bin/env bash
# Sets everything up, builds and runs every test (unit, component, VM and system tests).
#   scripts/test.sh                      normal build in ./build
#   OSTREL_SANITIZE=address,undefined scripts/test.sh   sanitizer build in ./build-address-undefined
#   OSTREL_TEST_LABELS=concurrency ...   only tests with that CTest label
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

san=${OSTREL_SANITIZE:-}
# A comma in the directory name would split the linker's rpath.
san_dir=${san//,/-}
build=$root/build${san_dir:+-$san_dir}
"$root/scripts/build.sh" "$build" -DOSTREL_SANITIZE="$san"

ctest_args=(--test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 600)
if [ -n "${OSTREL_TEST_LABELS:-}" ]; then ctest_args+=(-L "$OSTREL_TEST_LABELS"); fi
# The box VM (label boxvm) takes minutes and .ci/run runs it on its own: only when asked for.
case "${OSTREL_TEST_LABELS:-}" in
  *boxvm*) ;;
  *) OSTREL_TEST_EXCLUDE_LABELS="boxvm${OSTREL_TEST_EXCLUDE_LABELS:+|$OSTREL_TEST_EXCLUDE_LABELS}" ;;
esac
if [ -n "${OSTREL_TEST_EXCLUDE_LABELS:-}" ]; then ctest_args+=(-LE "$OSTREL_TEST_EXCLUDE_LABELS"); fi
exec ctest "${ctest_args[@]}"
