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

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
mapfile -t wanted < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$root/scripts/packages-armhf.txt" | grep -v '^$')
missing=()
for pkg in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "build-armhf: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  dpkg --print-foreign-architectures | grep -qx armhf || $SUDO dpkg --add-architecture armhf
  $SUDO apt-get update -qq </dev/null
  # The host's copies of multi-arch libraries move to the same point release as the
  # armhf ones (apt upgrades them itself).
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi

exec "$root/scripts/build.sh" "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/armhf-toolchain.cmake" "$@"
