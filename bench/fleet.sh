#!/usr/bin/env bash
# Fleet simulation: N boxes, each an ostrelserver in its own board sandbox with its
# own emulated CAN bus and a simulator of 127 devices x 4 loops, all sending to one
# Graphite (a carbon-relay with consistent hashing in front of two carbon-caches)
# and scraped by one Prometheus. Prints a markdown table: values per second that
# reach Graphite, values lost (sent by the boxes vs stored), scrape durations, the
# CPU of every box; and checks that every loop of every box is in both collectors.
# Run on demand, not in CI. Everything listens on loopback; the boxes reach the
# relay through a unix socket (their loopback is their sandbox's own).
#
# Usage: sudo bench/fleet.sh [--boxes N] [--devices N] [--seconds S] [--build DIR]
#                            [--results DIR]
#   --boxes N     boxes (default 20)
#   --devices N   devices per box, 4 loops each (default 127)
#   --seconds S   measuring window after every box sends (default 120)
#   --build DIR   build tree with ostrelserver and ostrel-devsim (default build)
#   --results DIR where the run's files stay (default a new /tmp/ostrel-fleet.*)
#
# Needs root (sandboxes), graphite-carbon, python3-whisper, prometheus and socat
# (scripts/packages.txt). See bench/README.md.
set -euo pipefail

readonly REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BOXES=20
DEVICES=127
SECONDS_=120
BUILD="$REPO/build"
RESULTS=""

usage() { sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; }
die() { echo "fleet.sh: $*" >&2; exit 2; }
number() { [[ "$2" =~ ^[0-9]+$ ]] && (( $2 >= $3 && $2 <= $4 )) || die "$1 needs a number in $3..$4"; }

while [[ $# -gt 0 ]]; do
  case "$1" in
    --boxes) number "$1" "${2:-}" 1 99; BOXES="$2"; shift ;;
    --devices) number "$1" "${2:-}" 1 127; DEVICES="$2"; shift ;;
    --seconds) number "$1" "${2:-}" 30 3600; SECONDS_="$2"; shift ;;
    --build) [[ -n "${2:-}" ]] || die "--build needs a directory"; BUILD="$(readlink -f "$2")"; shift ;;
    --results) [[ -n "${2:-}" ]] || die "--results needs a directory"; RESULTS="$2"; shift ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; die "unknown option $1" ;;
  esac
  shift
done
[[ $(id -u) -eq 0 ]] || die "needs root (every box runs in a board sandbox)"
for program in ostrelserver ostrel-devsim; do
  [[ -x "$BUILD/bin/$program" ]] || die "no $BUILD/bin/$program: build first (scripts/build.sh) or give --build"
done
for command in carbon-cache carbon-relay prometheus socat; do
  command -v "$command" >/dev/null || die "$command is missing: scripts/setup.sh installs it"
done
RESULTS="${RESULTS:-$(mktemp -d /tmp/ostrel-fleet.XXXXXX)}"
mkdir -p "$RESULTS"
exec /usr/bin/python3 "$REPO/bench/lib/fleet.py" --repo "$REPO" --build "$BUILD" --work "$(readlink -f "$RESULTS")" \
  --boxes "$BOXES" --devices "$DEVICES" --seconds "$SECONDS_"
