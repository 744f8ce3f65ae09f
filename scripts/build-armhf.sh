#!/usr/bin/env bash
# Cross-builds the server, its libraries, the device simulator and the tests for the
# box (Debian 12 armhf), with the same warnings as the native build.
#
#   scripts/build-armhf.sh [build-dir] [extra cmake args...]     (default ./build-armhf)
#
# Installs what it needs first (scripts/packages-armhf.txt, after adding the armhf
# architecture to dpkg; root or sudo). The tests run under qemu-arm-static:
#   ctest --test-dir build-armhf -L armhf
# OSTREL_BUILD_TARGET narrows the build as in scripts/build.sh.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
case "${1:-}" in -h|--help) sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; exit 0 ;; esac
build=${1:-$root/build-armhf}
shift || true
[[ "$build" != -* ]] || { echo "build-armhf: unknown option $build" >&2; exit 2; }
build=$(realpath -m "$build")
case "$build/" in
  /|/etc/*|/usr/*|/bin/*|/sbin/*|/lib*|/var/*|/boot/*|/proc/*|/sys/*|/dev/*|"$root/") echo "build-armhf: refusing to build in $build" >&2; exit 2 ;;
esac

"$root/scripts/install-packages.sh" --list "$root/scripts/packages-armhf.txt"
exec "$root/scripts/build.sh" "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/armhf-toolchain.cmake" "$@"
