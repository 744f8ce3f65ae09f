#!/usr/bin/env bash
# Installs the Debian packages named on the command line or in list files (one per
# line, # comments) that are missing; returns at once when all are present.
#
#   scripts/install-packages.sh [--list FILE]... [package]...
#
# A package "name:armhf" adds the armhf architecture to dpkg first. Root or sudo.
set -euo pipefail
wanted=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --list) mapfile -t -O "${#wanted[@]}" wanted < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "${2:?--list needs a file}" | grep -v '^$'); shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "install-packages: unknown option $1" >&2; exit 2 ;;
    *) wanted+=("$1"); shift ;;
  esac
done

missing=()
for pkg in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
[ "${#missing[@]}" -gt 0 ] || exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-packages: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if [[ " ${missing[*]}" == *:armhf* ]] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
  $SUDO dpkg --add-architecture armhf
fi
# Without systemd (containers, CI machines) maintainer scripts would start the
# services of packages such as prometheus through invoke-rc.d: the tests start
# their own, so nothing is started while installing (Debian's policy-rc.d).
policy=/usr/sbin/policy-rc.d
if [ ! -d /run/systemd/system ] && [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  trap '$SUDO rm -f "$policy"' EXIT
fi
$SUDO apt-get update -qq </dev/null
# (apt moves the host's copies of multi-arch libraries to the point release of armhf ones)
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
