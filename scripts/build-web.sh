#!/usr/bin/env bash
# Builds the browser application into web/dist (the server's document root in the demo).
#   scripts/build-web.sh            install front-end packages if needed, build if sources changed
#   scripts/build-web.sh --force    build even when web/dist looks up to date
#   scripts/build-web.sh --deps     only install the front-end packages
# Works offline once web/node_modules matches web/package-lock.json.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
web=$root/web
force=0
deps_only=0
for a in "$@"; do
  case $a in
    --force) force=1 ;;
    --deps) deps_only=1 ;;
    *) echo "build-web: unknown argument $a" >&2; exit 2 ;;
  esac
done

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "build-web: installing Debian's nodejs and npm"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq </dev/null
  $SUDO apt-get install -y -qq --no-install-recommends nodejs npm </dev/null
fi
node_major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$node_major" -lt 18 ]; then
  echo "build-web: Node.js 18 or newer is needed (found $(node --version))" >&2
  exit 1
fi

cd "$web"
# npm ci wipes node_modules, so run it only when the lock file changed since the last install.
stamp=node_modules/.ostrel-lock.sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  echo "build-web: installing front-end packages (npm ci)"
  npm ci --no-audit --no-fund --loglevel=error
  echo "$want" >"$stamp"
else
  echo "build-web: front-end packages up to date"
fi
[ "$deps_only" -eq 1 ] && exit 0

if [ "$force" -eq 0 ] && [ -f dist/index.html ] &&
  [ -z "$(find src index.html vite.config.ts tsconfig.json package-lock.json -newer dist/index.html -print -quit)" ]; then
  echo "build-web: web/dist up to date"
  exit 0
fi
npm run build --silent
echo "build-web: built $(du -sh dist | cut -f1) into web/dist"
