#!/usr/bin/env bash
# The box VM lane (CTest test boxvm, label boxvm): test_box.py against the amd64 package
# installed with apt into a Debian 12 VM (tools/boxvm).
#
#   run.sh <package-dir> <ostrel-devsim> <work-dir>
#
# Exit status 77 (CTest: skipped) without root or without an amd64 package; in CI
# (OSTREL_CI=1) that fails instead, as the package tests do.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
[ $# -eq 3 ] || { sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//' >&2; exit 2; }
skip() {
  echo "boxvm: $*" >&2
  if [ "${OSTREL_CI:-}" = 1 ]; then exit 1; fi
  echo "boxvm: skipped" >&2
  exit 77
}
[ "$(id -u)" = 0 ] || skip "needs root (debootstrap and chroot build the image)"
deb=$(ls "$1"/ostrelserver_*_amd64.deb 2>/dev/null | sort -V | tail -n1 || true)
[ -n "$deb" ] || skip "no ostrelserver_*_amd64.deb in $1 (scripts/package.sh --arch amd64)"
[ -x "$2" ] || skip "no device simulator at $2"
work=$(realpath -m "$3")
case "$work/" in /|/etc/*|/usr/*|/bin/*|/sbin/*|/lib*|/var/*|/boot/*) echo "boxvm: refusing $work" >&2; exit 2 ;; esac
cd "$here"
OSTREL_BOXVM_DEB=$(realpath "$deb") OSTREL_DEVSIM=$(realpath "$2") OSTREL_BOXVM_WORK=$work \
  exec /usr/bin/python3 -m unittest -v test_box
