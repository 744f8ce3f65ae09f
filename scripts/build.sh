#!/usr/bin/env bash
# Configures and builds into a build directory.
#   scripts/build.sh [build-dir] [extra cmake args...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
shift || true
# A compiler cache, when this machine has one, makes the several build trees of a test run cheap.
launcher=()
if command -v ccache >/dev/null 2>&1 && [ -z "${OSTREL_NO_CCACHE:-}" ]; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$build" -G Ninja "${launcher[@]}" "$@" >/dev/null
# OSTREL_BUILD_TARGET narrows the build (e.g. concurrency_tests for a ThreadSanitizer run).
cmake --build "$build" -j"$(nproc)" ${OSTREL_BUILD_TARGET:+--target $OSTREL_BUILD_TARGET}
