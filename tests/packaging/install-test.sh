#!/usr/bin/env bash
# Installs the amd64 package in a throw-away root (the board sandbox's overlay over /),
# serves from it, removes and purges it: test_packages.InstallTest.
#
#   install-test.sh <package-dir> <deps-dir>
#
# The sandbox has no network: the .debs of dependencies this machine lacks are fetched
# first (apt-get download, nothing is installed here) into <deps-dir>, emptied each run.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
[ $# -eq 2 ] || { sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//' >&2; exit 2; }
packages=$(realpath -m "$1")
deps=$(realpath -m "$2")
case "$deps/" in /|/etc/*|/usr/*|/bin/*|/sbin/*|/lib*|/var/*|/boot/*) echo "install-test: refusing $deps" >&2; exit 2 ;; esac

deb=$(ls "$packages"/ostrelserver_*_amd64.deb 2>/dev/null | tail -n1 || true)
rm -rf "$deps"
mkdir -p "$deps"
if [ -n "$deb" ]; then
  # What apt would add to this machine for the package: "Inst <name> (<version> ...".
  mapfile -t wanted < <(apt-get install -s --no-install-recommends "$deb" 2>/dev/null |
                        awk '$1 == "Inst" && $2 != "ostrelserver" {gsub(/[()]/, "", $3); print $2 "=" $3}')
  if [ "${#wanted[@]}" -gt 0 ]; then
    (cd "$deps" && apt-get download "${wanted[@]}" </dev/null >/dev/null 2>&1) ||
      { echo "install-test: cannot fetch ${wanted[*]}" >&2; exit 1; }
  fi
fi
cd "$here"
OSTREL_PACKAGE_DIR=$packages OSTREL_PACKAGE_DEPS=$deps \
  exec "$here/../../tools/sandbox/run-in-sandbox.sh" /usr/bin/python3 -m unittest -v test_packages.InstallTest
