#!/usr/bin/env bash
# Configures and builds into a build directory.
#   scripts/build.sh [build-dir] [extra cmake args...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
shift || true
cmake -S "$root" -B "$build" -G Ninja "$@" >/dev/null
# OSTREL_BUILD_TARGET narrows the build (e.g. concurrency_tests for a ThreadSanitizer run).
cmake --build "$build" -j"$(nproc)" ${OSTREL_BUILD_TARGET:+--target $OSTREL_BUILD_TARGET}
