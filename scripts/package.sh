#!/usr/bin/env bash
# Builds the Debian package of the server for the box (armhf) or this kind of machine
# (amd64): dist/ostrelserver_<version>_<arch>.deb, checked with lintian (no errors) and
# systemd-analyze verify.
#
#   scripts/package.sh --arch armhf|amd64 [options]
#
#   --arch A         armhf (cross build, scripts/build-armhf.sh) or amd64 (scripts/build.sh)
#   --build-dir DIR  build tree to package (default ./build-armhf or ./build)
#   --out DIR        where the .deb goes (default ./dist)
#   --no-build       package what is built; no set-up, no builds
#   -h, --help       this text
#
# Layout: /usr/bin/ostrelserver; the project's libraries in
# /usr/lib/<multiarch>/ostrelserver (found through the program's run path); the browser
# application in /usr/share/ostrelserver/www; conffiles /etc/ostrelserver/{ostrelserver.conf,
# log.conf}; state in /var/lib/ostrelserver, logs in /var/log/ostrelserver; the unit
# ostrelserver.service, enabled on installation. Needs root or sudo for the tools it
# installs (dpkg-dev, lintian, systemd's systemd-analyze).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
self="$root/scripts/package.sh"
usage() { sed -n '2,/^set -euo/p' "$self" | sed -e '$d' -e 's/^# \{0,1\}//'; }
die() { echo "package: $*" >&2; exit 1; }

arch=""
build_dir=""
out="$root/dist"
do_build=1
while [[ $# -gt 0 ]]; do
  case "$1" in
    --arch) arch="${2:?--arch needs armhf or amd64}"; shift 2 ;;
    --build-dir) build_dir="${2:?--build-dir needs a directory}"; shift 2 ;;
    --out) out="${2:?--out needs a directory}"; shift 2 ;;
    --no-build) do_build=0; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "package: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
done
case "$arch" in
  armhf) multiarch=arm-linux-gnueabihf; strip=arm-linux-gnueabihf-strip; build_dir=${build_dir:-$root/build-armhf} ;;
  amd64) multiarch=x86_64-linux-gnu; strip=strip; build_dir=${build_dir:-$root/build} ;;
  *) echo "package: --arch armhf|amd64 is required" >&2; usage >&2; exit 2 ;;
esac
build_dir=$(realpath -m "$build_dir")
out=$(realpath -m "$out")
case "$out/" in
  /|/etc/*|/usr/*|/bin/*|/sbin/*|/lib*|/var/*|/boot/*|/proc/*|/sys/*|/dev/*|"$root/") die "refusing to write packages into $out" ;;
esac

if [[ $do_build == 1 ]]; then
  "$root/scripts/install-packages.sh" dpkg-dev lintian systemd file
  if [[ $arch == armhf ]]; then "$root/scripts/build-armhf.sh" "$build_dir"; else "$root/scripts/build.sh" "$build_dir"; fi
  "$root/scripts/build-web.sh"
fi
[ -x "$build_dir/bin/ostrelserver" ] || die "no ostrelserver in $build_dir (build it or drop --no-build)"
[ -f "$root/web/dist/index.html" ] || die "no browser application in web/dist (scripts/build-web.sh)"

version=$(sed -n 's/^project(ostrelserver VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || die "no project version in CMakeLists.txt"
# Same input, same package: file times and the changelog date come from the last commit.
export SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)

# dpkg-shlibdeps takes libraries below debian/<package>/ as the package's own.
work=$(mktemp -d /tmp/ostrel-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
pkg=$work/debian/ostrelserver
mkdir -p "$pkg/DEBIAN"

# 1. Program and libraries, stripped, with their install run paths ------------------------------
DESTDIR=$pkg cmake --install "$build_dir" --prefix /usr --strip >/dev/null
libdir=usr/lib/$multiarch/ostrelserver
for lib in util remoteitf restapi platform persistency domain; do
  [ -f "$pkg/$libdir/libostrel_$lib.so" ] || die "no libostrel_$lib.so in /$libdir"
done
chmod 0644 "$pkg/$libdir"/*.so
# (CMake strips with the compiler's binutils; once more for the notes lintian names)
"$strip" --remove-section=.comment --remove-section=.note "$pkg/usr/bin/ostrelserver" "$pkg/$libdir"/*.so

# 2. Configuration pointing at the package's places (conffiles) ---------------------------------
rm -rf "$pkg/etc/ostrelserver"
mkdir -p "$pkg/etc/ostrelserver"
/usr/bin/python3 - "$root/config/ostrelserver.conf" "$pkg/etc/ostrelserver/ostrelserver.conf" <<'PY'
import json, sys
conf = json.load(open(sys.argv[1]))
state = "/var/lib/ostrelserver"
conf["logconf"] = "/etc/ostrelserver/log.conf"
conf["server"]["docroot"] = "/usr/share/ostrelserver/www"
conf["propertystore"]["filepath"] = state
conf["errlist"]["dir"] = state + "/errlist"
conf["history"] = {"dir": state + "/history"}
conf["events"] = {"dir": state + "/events"}
files = conf["files"]
files["config"]["system"]["root"] = state + "/files/config/system"
files["config"]["user"]["root"] = state + "/files/config/user"
files["update"]["root"] = state + "/update"
files["syslog"]["root"] = "/var/log"
files["applog"]["root"] = "/var/log/ostrelserver"
with open(sys.argv[2], "w") as f:
    json.dump(conf, f, indent=4)
    f.write("\n")
PY
sed 's#^OSTREL_LOG_DIR=.*#OSTREL_LOG_DIR=/var/log/ostrelserver#' "$root/config/log.conf" >"$pkg/etc/ostrelserver/log.conf"
grep -q '^OSTREL_LOG_DIR=/var/log/ostrelserver$' "$pkg/etc/ostrelserver/log.conf" || die "log.conf has no OSTREL_LOG_DIR line"
printf '/etc/ostrelserver/%s\n' ostrelserver.conf log.conf >"$pkg/DEBIAN/conffiles"

# 3. Browser application, directories, unit, documentation --------------------------------------
mkdir -p "$pkg/usr/share/ostrelserver"
cp -r "$root/web/dist" "$pkg/usr/share/ostrelserver/www"
# The directories the configuration names; the server writes them as root.
install -d -m 0755 "$pkg/var/lib/ostrelserver/files/config/system" "$pkg/var/lib/ostrelserver/files/config/user" \
  "$pkg/var/lib/ostrelserver/errlist" "$pkg/var/lib/ostrelserver/history" "$pkg/var/lib/ostrelserver/events" \
  "$pkg/var/lib/ostrelserver/update" \
  "$pkg/var/log/ostrelserver"
install -D -m 0644 "$root/packaging/ostrelserver.service" "$pkg/lib/systemd/system/ostrelserver.service"
doc=$pkg/usr/share/doc/ostrelserver
install -d "$doc"
install -m 0644 "$root/packaging/copyright" "$doc/copyright"
{
  echo "ostrelserver ($version) unstable; urgency=medium"
  echo
  echo "  * Build of commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)."
  echo
  echo " -- ostrelserver developers <ostrelserver@example.com>  $(date -u -R -d "@$SOURCE_DATE_EPOCH")"
} | gzip -9n >"$doc/changelog.gz"
gzip -9nc "$root/README.md" >"$doc/README.md.gz"
for s in postinst prerm postrm; do install -m 0755 "$root/packaging/$s" "$pkg/DEBIAN/$s"; done
find "$pkg" -path "$pkg/DEBIAN" -prune -o -type f -exec chmod u+w,go-w {} + -o -type d -exec chmod u+w,go-w {} +

# 4. Dependencies: the libraries' packages, plus the commands the server runs -------------------
mkdir -p "$work/debian"
printf 'Source: ostrelserver\n\nPackage: ostrelserver\nArchitecture: any\n' >"$work/debian/control"
shlibs=$(cd "$work" && DEB_HOST_ARCH=$arch DEB_HOST_MULTIARCH=$multiarch \
         dpkg-shlibdeps -O -l"$pkg/$libdir" "$pkg/usr/bin/ostrelserver" "$pkg/$libdir"/*.so 2>"$work/shlibdeps.err") ||
  { cat "$work/shlibdeps.err" >&2; die "dpkg-shlibdeps failed"; }
depends=${shlibs#shlibs:Depends=}
[ -n "$depends" ] && [[ $depends == *libc6* ]] || die "no dependencies from dpkg-shlibdeps: $shlibs"
# ifdown/ifup apply network and CAN settings, ip underneath them, hwclock keeps the clock.
depends="$depends, ifupdown, iproute2, util-linux-extra"
rm -rf "$work/debian/control"

installed_size=$(du -sk --exclude=DEBIAN "$pkg" | cut -f1)
cat >"$pkg/DEBIAN/control" <<CONTROL
Package: ostrelserver
Version: $version
Architecture: $arch
Maintainer: ostrelserver developers <ostrelserver@example.com>
Installed-Size: $installed_size
Depends: $depends
Section: net
Priority: optional
Description: server of the CAN-bus gateway box
 Discovers the temperature-controller devices on the field bus, polls their
 control loops, keeps their error lists and offers all of it, plus the box's
 network, CAN, clock and reboot settings and its file areas, as a REST API
 next to a browser application. Control-loop values go to Graphite.
CONTROL

# 5. The package, and its checks -------------------------------------------------------------------
mkdir -p "$out"
deb=$out/ostrelserver_${version}_${arch}.deb
find "$pkg" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
dpkg-deb --root-owner-group -Zxz --build "$pkg" "$deb" >/dev/null
echo "package: $deb ($(du -k "$deb" | cut -f1) KiB)"

# systemd-analyze wants ExecStart='s program to exist: a copy of the unit names the
# unpacked one (the system's targets are this machine's).
mkdir -p "$work/verify"
sed "s#=/usr/bin/ostrelserver #=$pkg/usr/bin/ostrelserver #" "$root/packaging/ostrelserver.service" \
  >"$work/verify/ostrelserver.service"
grep -q "^ExecStart=$pkg/" "$work/verify/ostrelserver.service" || die "no ExecStart=/usr/bin/ostrelserver in the unit"
systemd-analyze verify "$work/verify/ostrelserver.service" ||
  die "systemd-analyze verify found problems in ostrelserver.service"
# Errors fail the build. Warning kept: no-manual-page (the usage is "ostrelserver --help"
# and the README).
lintian --fail-on error "$deb"
