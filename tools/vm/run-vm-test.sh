#!/usr/bin/env bash
# Runs a script inside a small QEMU virtual machine with a real Linux kernel
# (Debian's stock kernel, which has SocketCAN and vcan as modules), for the
# parts of the project that need kernel features this machine lacks.
#
#   run-vm-test.sh <guest-script> [args...]
#
# The guest boots a busybox initramfs, mounts the host's root file system
# read-only over 9p and runs <guest-script> with its arguments chrooted into
# it, so the project's build and the host's programs (ip, cansend, candump, cangen)
# run unchanged. A work directory is shared read-write at the same path and is
# the guest script's working directory. The kernel package is fetched with
# apt-get download and unpacked (never installed) into a cache.
#
# Environment:
#   OSTREL_VM_ARCH     amd64 (default: this machine's kernel under qemu-system-x86_64) or armhf
#                      (Debian's armmp-lpae kernel under qemu-system-arm -M virt, always
#                      emulated; the guest runs armhf busybox and can-utils from the cache
#                      and the host's multi-arch armhf libraries, see scripts/build-armhf.sh)
#   OSTREL_VM_WORK     work directory (default: a new one under /tmp, removed afterwards)
#   OSTREL_VM_CACHE    kernel cache (default: ${XDG_CACHE_HOME:-~/.cache}/ostrel-vm)
#   OSTREL_VM_TIMEOUT  hard limit for the whole boot and run in seconds (default 600)
#   OSTREL_VM_KVM      auto (default), 1 or 0; auto uses KVM only with kvm_intel/kvm_amd
#   OSTREL_VM_MEM      guest memory in MiB (default 768)
#   OSTREL_VM_REFRESH  1: ask apt for a newer kernel even when one is cached
#
# Exit status: the guest script's; 124 when the time ran out; 125 when the VM
# could not be prepared or gave no result.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
log() { echo "run-vm-test: $*" >&2; }
infra_fail() { log "$*"; exit 125; }

[ $# -ge 1 ] || { echo "usage: run-vm-test.sh <guest-script> [args...]" >&2; exit 2; }
script=$(realpath "$1")
shift
[ -r "$script" ] || infra_fail "no guest script $script"

timeout_s=${OSTREL_VM_TIMEOUT:-600}
cache=${OSTREL_VM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ostrel-vm}
arch=${OSTREL_VM_ARCH:-amd64}
case "$arch" in
  amd64) qemu_pkg=qemu-system-x86; kernel_meta=linux-image-amd64 ;;
  armhf) qemu_pkg=qemu-system-arm; kernel_meta=linux-image-armmp-lpae:armhf; cache=$cache/armhf ;;
  *) infra_fail "OSTREL_VM_ARCH must be amd64 or armhf, not $arch" ;;
esac
if [ -n "${OSTREL_VM_WORK:-}" ]; then
  mkdir -p "$OSTREL_VM_WORK"
  work=$(realpath "$OSTREL_VM_WORK")
else
  work=$(mktemp -d /tmp/ostrel-vm.XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi
case "$work$script" in *[[:space:]]*) infra_fail "paths with blanks cannot be passed to the guest: $work";; esac

# 1. Host tools --------------------------------------------------------------------------
missing=()
for p in "$qemu_pkg" busybox-static kmod cpio xz-utils; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  log "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null >/dev/null 2>&1 ||
    { apt-get update -qq </dev/null && apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null >/dev/null; } ||
    infra_fail "cannot install ${missing[*]}"
fi

# 2. Guest kernel and modules, cached per kernel version ----------------------------------
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9   # one preparation at a time; concurrent runs share the result

kernel_package() { apt-cache depends "$kernel_meta" 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {sub(/:.*/, "", $2); print $2; exit}'; }
version=$(ls -t "$cache"/*/.ready 2>/dev/null | head -n1 | xargs -r dirname | xargs -r basename || true)
if [ -z "$version" ] || [ "${OSTREL_VM_REFRESH:-0}" = 1 ]; then
  pkg=$(kernel_package)
  if [ -z "$pkg" ]; then
    apt-get update -qq </dev/null >/dev/null 2>&1 || true
    pkg=$(kernel_package)
  fi
  [ -n "$pkg" ] || infra_fail "cannot find Debian's $kernel_meta kernel package"
  version=${pkg#linux-image-}
fi
kdir=$cache/$version
if [ ! -e "$kdir/.ready" ]; then
  log "fetching linux-image-$version (once; cached in $cache)"
  tmp=$cache/.unpack
  rm -rf "$tmp" "$kdir"
  mkdir -p "$tmp" "$kdir/modules"
  (cd "$tmp" && apt-get download "linux-image-$version:$arch" </dev/null >/dev/null 2>&1) ||
    infra_fail "apt-get download linux-image-$version:$arch failed"
  dpkg-deb -x "$tmp"/linux-image-"$version"_*.deb "$tmp/root"
  depmod -b "$tmp/root" "$version"
  # virtio + 9p for the shared file systems, CAN for the test; with every
  # dependency, in load order.
  for m in virtio_pci 9pnet_virtio 9p can-raw vcan; do
    modprobe -d "$tmp/root" -S "$version" --show-depends "$m" | awk '$1 == "insmod" {print $2}'
  done | awk '!seen[$0]++' | while read -r ko; do
    cp "$ko" "$kdir/modules/"
    basename "$ko" >>"$kdir/modules.list"
  done
  # The bzImage decompresses itself slowly under software emulation: boot the
  # uncompressed ELF kernel inside it when it can be found (QEMU enters it
  # through its PVH note), else the bzImage.
  bz=$tmp/root/boot/vmlinuz-$version
  offset=
  # (ARM's zImage is booted as it is)
  [ "$arch" = armhf ] || offset=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$bz" | head -n1 | cut -d: -f1 || true)
  # (xz stops reading at the end of the stream: no pipe, or tail's SIGPIPE
  # would fail the pipeline)
  if [ -n "$offset" ] && xz -dc --single-stream < <(tail -c +"$((offset + 1))" "$bz") >"$kdir/vmlinux" 2>/dev/null &&
     [ "$(head -c4 "$kdir/vmlinux" | od -An -tx1 | tr -d ' \n')" = 7f454c46 ]; then
    :
  else
    cp "$bz" "$kdir/vmlinux"
  fi
  rm -rf "$tmp"
  touch "$kdir/.ready"
fi

# 3. ARM: the guest cannot run this machine's programs. A tools directory holds armhf
# busybox (its applets as links) and can-utils; the guest script runs with it first in
# PATH, and the armhf libraries come from the host's multi-arch packages. -------------
busybox=/bin/busybox
tools=
if [ "$arch" = armhf ]; then
  tools=$kdir/tools
  busybox=$tools/busybox
  can_tools="cansend candump cangen"
  ready=1
  [ -e "$tools/.ready" ] || ready=0
  for tool in $can_tools; do [ -e "$tools/$tool" ] || ready=0; done  # a cache from before a tool was added
  if [ "$ready" = 0 ]; then
    command -v qemu-arm-static >/dev/null || infra_fail "qemu-arm-static is missing (scripts/build-armhf.sh installs it)"
    [ -e /lib/ld-linux-armhf.so.3 ] || infra_fail "no armhf libc here (scripts/build-armhf.sh installs it)"
    tmp=$cache/.tools
    rm -rf "$tmp" "$tools"
    mkdir -p "$tmp" "$tools"
    (cd "$tmp" && apt-get download busybox-static:armhf can-utils:armhf </dev/null >/dev/null 2>&1) ||
      infra_fail "apt-get download busybox-static:armhf can-utils:armhf failed"
    for deb in "$tmp"/*.deb; do dpkg-deb -x "$deb" "$tmp/root"; done
    cp "$tmp/root/bin/busybox" "$tools/"
    for tool in $can_tools; do cp "$tmp/root/usr/bin/$tool" "$tools/"; done
    for applet in $(qemu-arm-static "$tools/busybox" --list); do
      [ -e "$tools/$applet" ] || ln -s busybox "$tools/$applet"
    done
    rm -rf "$tmp"
    touch "$tools/.ready"
  fi
fi

# 4. initramfs: static busybox, our /init and the modules -------------------------------
initrd=$kdir/initrd.cpio
if [ ! -e "$initrd" ] || [ "$here/init" -nt "$initrd" ] || [ "$busybox" -nt "$initrd" ]; then
  stage=$kdir/.initrd
  rm -rf "$stage"
  mkdir -p "$stage/bin"
  cp "$busybox" "$stage/bin/busybox"
  cp "$here/init" "$stage/init"
  chmod 755 "$stage/init"
  cp -r "$kdir/modules" "$kdir/modules.list" "$stage/"
  (cd "$stage" && find . | cpio -o -H newc --quiet) >"$initrd.tmp"
  mv "$initrd.tmp" "$initrd"
  rm -rf "$stage"
fi
flock -u 9

# 5. The job: the guest script with its arguments, quoted for bash ------------------------
out=$work/out
mkdir -p "$out"
rm -f "$out/rc" "$out/guest.log" "$out/console.log"
# The script travels in the work directory: the guest sees the host's files,
# but not its /tmp or /run.
cp "$script" "$work/guest-script.sh"
{
  echo "cd $(printf '%q' "$work") || exit 125"
  printf 'exec %q %q' "${tools:-/bin}/sh" "$work/guest-script.sh"
  for a in "$@"; do printf ' %q' "$a"; done
  echo
} >"$work/job.sh"

# 6. Boot ------------------------------------------------------------------------------------
# Only real hardware virtualisation helps; a nested hypervisor (kvm_pvm) cannot
# run a stock kernel, so that falls back to TCG.
kvm=${OSTREL_VM_KVM:-auto}
if [ "$kvm" = auto ]; then
  kvm=0
  if [ -r /dev/kvm ] && [ -w /dev/kvm ] && [ ! -e /sys/module/kvm_pvm ] &&
     { [ -e /sys/module/kvm_intel ] || [ -e /sys/module/kvm_amd ]; }; then
    kvm=1
  fi
fi
if [ "$kvm" = 1 ]; then accel=(-accel kvm -cpu host); else accel=(-accel tcg -cpu max); fi
if [ "$arch" = armhf ]; then
  # The box's core; highmem=off keeps the PCI window below 4 GiB for a 32-bit kernel.
  kvm=0
  machine=(qemu-system-arm -M virt,highmem=off -cpu cortex-a7)
  cmdline="console=ttyAMA0 panic=-1 quiet ostrel.work=$work ostrel.tools=$tools"
else
  machine=(qemu-system-x86_64 "${accel[@]}")
  cmdline="console=ttyS0 panic=-1 quiet mitigations=off no_timer_check i8042.noaux i8042.nokbd i8042.nopnp 8250.nr_uarts=1 cryptomgr.notests ostrel.work=$work"
fi

log "booting $version (kvm=$kvm): $(basename "$script") $*"
started=$EPOCHREALTIME
set +e
timeout -k 5 "$timeout_s" "${machine[@]}" -m "${OSTREL_VM_MEM:-768}" -smp 1 \
  -nodefaults -no-user-config -display none -no-reboot -serial stdio \
  -kernel "$kdir/vmlinux" -initrd "$initrd" \
  -append "$cmdline" \
  -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
  -virtfs "local,path=$work,mount_tag=work,security_model=none,multidevs=remap" \
  </dev/null >"$out/console.log" 2>&1
qemu_rc=$?
set -e
log "the VM ran $(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.1f", b - a}') s"

[ -e "$out/guest.log" ] && cat "$out/guest.log"
if [ "$qemu_rc" = 124 ] || [ "$qemu_rc" = 137 ]; then
  log "no result within ${timeout_s}s"
  tail -n 30 "$out/console.log" >&2
  exit 124
fi
if [ ! -s "$out/rc" ]; then
  log "the guest gave no result (qemu exit status $qemu_rc)"
  tail -n 30 "$out/console.log" >&2
  exit 125
fi
rc=$(cat "$out/rc")
log "guest script exit status: $rc"
exit "$rc"
