#!/usr/bin/env bash
# Installs what the build, tests and demo need on Debian 12. Idempotent: when
# every package is present it returns at once without touching apt.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

"$here/install-packages.sh" --list "$here/packages.txt"

# Front-end packages of the browser application (only when it has a package file).
if [ -f "$here/../web/package.json" ] && [ -x "$here/build-web.sh" ]; then
  "$here/build-web.sh"
fi
