#!/usr/bin/env bash
# Builds the base image of the box VM, once per set of inputs: a Debian 12 amd64 root
# file system (debootstrap minbase with base-packages.txt, the package's dependencies
# and rootfs/), as an ext4 disk image with Debian's kernel and initrd beside it.
#
#   make-base.sh [--deb FILE] [--cache DIR] [--print-key]
#
#   --deb FILE    the ostrelserver .deb whose Depends go into the image (default: none)
#   --cache DIR   default ${XDG_CACHE_HOME:-$HOME/.cache}/ostrel-boxvm
#   --print-key   print the key of these inputs and exit
#
# Prints the directory that holds base.img, vmlinuz, initrd.img and packages.list.
# The directory is named after a hash of this script, base-packages.txt, rootfs/ and
# the dependency names, so a change to any of them builds a new image (and removes the
# old ones); otherwise it returns at once. Root only (debootstrap, chroot).
# Environment: OSTREL_BOXVM_MIRROR (default: the mirror this machine's apt uses).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
root_src=$(cd "$here/../.." && pwd -P)
log() { echo "make-base: $*" >&2; }
die() { log "$*"; exit 1; }

deb=""
cache=${XDG_CACHE_HOME:-$HOME/.cache}/ostrel-boxvm
print_key=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --deb) deb=$(realpath "${2:?--deb needs a file}"); shift 2 ;;
    --cache) cache=${2:?--cache needs a directory}; shift 2 ;;
    --print-key) print_key=1; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown option $1" ;;
  esac
done

# The packages: the list, plus the names (no versions) the .deb depends on.
mapfile -t packages < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$here/base-packages.txt" | grep -v '^$')
if [ -n "$deb" ]; then
  mapfile -t -O "${#packages[@]}" packages < <(dpkg-deb -f "$deb" Depends | tr ',|' '\n\n' |
                                                sed -e 's/(.*)//' -e 's/[[:space:]]//g' | grep -v '^$')
fi
mapfile -t packages < <(printf '%s\n' "${packages[@]}" | sort -u)

key=$( { sha256sum "$here/make-base.sh" "$here/base-packages.txt" | cut -d' ' -f1
         (cd "$here/rootfs" && find . -type f -print0 | sort -z | xargs -0 sha256sum; find . -printf '%p %m\n' | sort)
         printf '%s\n' "${packages[@]}"; } | sha256sum | cut -c1-16)
if [ "$print_key" = 1 ]; then echo "$key"; exit 0; fi
[ "$(id -u)" = 0 ] || die "needs root (debootstrap, chroot)"

mkdir -p "$cache"
cache=$(realpath "$cache")
dir=$cache/base-$key
exec 9>"$cache/.lock"
flock 9   # concurrent runs wait for one build and share it
if [ -e "$dir/.ready" ]; then echo "$dir"; exit 0; fi

"$root_src/scripts/install-packages.sh" debootstrap e2fsprogs qemu-utils qemu-system-x86 >&2
mirror=${OSTREL_BOXVM_MIRROR:-$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)}
[ -n "$mirror" ] || mirror=$(awk '$1 == "deb" {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
[ -n "$mirror" ] || mirror=http://deb.debian.org/debian

start=$(date +%s)
rm -rf "$dir"
mkdir -p "$dir"
rootfs=$dir/rootfs
log "debootstrap bookworm (minbase + ${#packages[@]} packages) from $mirror"
# In a mount namespace of its own: whatever debootstrap and the chroots mount (proc,
# sys) goes away with it, also when it fails half-way.
unshare --mount --propagation private -- /bin/bash -euo pipefail -c '
  rootfs=$1; mirror=$2; include=$3; src=$4
  debootstrap --variant=minbase --arch=amd64 --components=main --include="$include" \
    bookworm "$rootfs" "$mirror" >"$rootfs.debootstrap.log" 2>&1 ||
    { tail -n 30 "$rootfs.debootstrap.log" >&2; tail -n 30 "$rootfs/debootstrap/debootstrap.log" >&2 || true; exit 1; }
  # What a box maker sets before the first boot: the files in rootfs/ ...
  cp -a --no-preserve=ownership "$src/." "$rootfs/"
  # (and a copy of its network files, for the tests to put back)
  mkdir -p "$rootfs/usr/local/share/boxvm"
  cp -a "$src/etc/network/interfaces.d" "$rootfs/usr/local/share/boxvm/"
  # ... a console login without password (the VM is private to the run) ...
  sed -i "s/^root:[^:]*:/root::/" "$rootfs/etc/shadow"
  # ... its units, and no timers that would start apt or scrub disks in the middle of a test.
  chroot "$rootfs" systemctl enable boxvm-control.service ostrel-devsim.service >/dev/null 2>&1
  for t in apt-daily.timer apt-daily-upgrade.timer dpkg-db-backup.timer e2scrub_all.timer fstrim.timer; do
    [ -e "$rootfs/lib/systemd/system/$t" ] && chroot "$rootfs" systemctl mask "$t" >/dev/null 2>&1
  done
  # The initramfs again, for the configuration in rootfs/etc/initramfs-tools.
  mount -t proc proc "$rootfs/proc"
  chroot "$rootfs" update-initramfs -u -k all >/dev/null
  umount "$rootfs/proc"
  chroot "$rootfs" apt-get clean
  rm -rf "$rootfs"/var/lib/apt/lists/* "$rootfs"/var/cache/apt/*.bin "$rootfs/debootstrap"
  # The box resolves nothing (the VM has no way out); the build machine'"'"'s file stays here.
  : >"$rootfs/etc/resolv.conf"
' _ "$rootfs" "$mirror" "$(IFS=,; echo "${packages[*]}")" "$here/rootfs"
rm -f "$rootfs.debootstrap.log"

kv=$(cd "$rootfs/boot" && ls vmlinuz-* | sed 's/^vmlinuz-//' | sort -V | tail -n1)
[ -n "$kv" ] && [ -f "$rootfs/boot/initrd.img-$kv" ] || die "no kernel and initrd in $rootfs/boot"
cp "$rootfs/boot/vmlinuz-$kv" "$dir/vmlinuz"
cp "$rootfs/boot/initrd.img-$kv" "$dir/initrd.img"
chroot "$rootfs" dpkg-query -W -f '${Package} ${Version}\n' >"$dir/packages.list"
echo "$kv" >"$dir/kernel.version"

# A disk with room for the package, its logs and an upgrade; sparse, so it costs what
# the root holds. mkfs.ext4 -d copies the tree in: no loop mount.
used_mib=$(du -sm "$rootfs" | cut -f1)
truncate -s "$((used_mib + 1024))M" "$dir/base.img"
mkfs.ext4 -q -F -L ostrelbox -d "$rootfs" "$dir/base.img"
rm -rf "$rootfs"
touch "$dir/.ready"
# Images of other inputs are out of date.
find "$cache" -mindepth 1 -maxdepth 1 -name 'base-*' ! -name "base-$key" -exec rm -rf {} +
log "base image $dir ready in $(( $(date +%s) - start )) s (kernel $kv, root ${used_mib} MiB)"
echo "$dir"
