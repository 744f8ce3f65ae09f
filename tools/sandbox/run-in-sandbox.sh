#!/usr/bin/env bash
# Runs a command as if on the box, without touching this machine: a private
# root file system (overlay over /, so /etc, /data, /usr are throw-away), a
# private network namespace with a veth named eth0, a fresh sysfs with the
# board's LED files, and stand-ins for the commands that would change the
# machine (ifup, ifdown, date, hwclock, reboot, ...) which only record their
# calls. See README.md next to this script.
#
# Usage: run-in-sandbox.sh [options] [--] command [args...]
set -euo pipefail

readonly SELF="$(readlink -f "${BASH_SOURCE[0]}")"
readonly SELF_DIR="${SELF%/*}"

usage() {
  cat <<'EOF'
Usage: run-in-sandbox.sh [options] [--] command [args...]

Options:
  --forward HOST:INNER  make 127.0.0.1:HOST on this machine reach 127.0.0.1:INNER
                        inside the sandbox (repeatable)
  --share DIR           also bind DIR of this machine into the sandbox, writable
                        (/work, /tmp and the working directory always are)
  --ip ADDR/PREFIX      address of eth0 (default 192.168.7.2/24)
  --gateway ADDR|none   default route over eth0 (default 192.168.7.1)
  --no-eth0-cfg         do not write /etc/network/interfaces.d/eth0.cfg
  --state-dir DIR       keep the state (call log, control files) in DIR
  --keep                do not remove the state directory at the end
  -h, --help            this text

The command sees OSTREL_SANDBOX=1, OSTREL_SANDBOX_DIR, OSTREL_SANDBOX_LOG (the
stand-ins' call log), OSTREL_SANDBOX_CTL (control files for the stand-ins) and
OSTREL_SANDBOX_PEER (the veth peer of eth0; take it down to drop the carrier).
EOF
}

# ---------------------------------------------------------------------------
# Inside the namespaces (run through unshare by the outer part below).
# Process starts are slow on small machines: most steps use shell builtins.
# ---------------------------------------------------------------------------
inner_pids=()

# True when a mount point lies at or below the given path (this namespace).
has_mount_under() {
  local prefix="$1" _id _parent _dev _root mp _rest
  while read -r _id _parent _dev _root mp _rest; do
    [[ "$mp" == "$prefix" || "$mp" == "$prefix"/* ]] && return 0
  done </proc/self/mountinfo
  return 1
}

die() {
  echo "run-in-sandbox: $*" >&2
  exit 2
}

inner() {
  local S="$OSTREL_SANDBOX_DIR"
  local root="$S/mnt/root"
  local standin="$SELF_DIR/standin.sh"

  # Everything mounted from here on lives and dies with this mount namespace.
  mount -t tmpfs -o mode=0755 sandbox "$S/mnt"
  mkdir -p "$S/mnt/upper" "$S/mnt/work" "$root" "$S/mnt/net"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$S/mnt/upper,workdir=$S/mnt/work" "$root"
  mount --rbind /dev "$root/dev"
  mount --rbind /proc "$root/proc"
  local dir targets=()
  for dir in $SANDBOX_SHARES; do targets+=("$root$dir"); done
  mkdir -p "${targets[@]}"
  for dir in $SANDBOX_SHARES; do mount --bind "$dir" "$root$dir"; done
  for dir in /etc /usr /data /var /bin /sbin /lib; do
    ! has_mount_under "$root$dir" || die "$dir would be shared with this machine; refusing"
  done

  # Network: loopback, eth0 with its peer, a default route.
  {
    echo "link set lo up"
    echo "link add eth0 type veth peer name $OSTREL_SANDBOX_PEER"
    echo "address add $SANDBOX_IP broadcast + dev eth0"
    echo "link set $OSTREL_SANDBOX_PEER up"
    echo "link set eth0 up"
    [[ "$SANDBOX_GATEWAY" == none ]] || echo "route add default via $SANDBOX_GATEWAY dev eth0"
  } | ip -batch -

  # A sysfs of this network namespace; /sys/class becomes a tmpfs holding the
  # LED files, with the real class/net put back in.
  mount -t sysfs sysfs "$root/sys"
  mount --bind "$root/sys/class/net" "$S/mnt/net"
  mount -t tmpfs -o mode=0755 sysclass "$root/sys/class"

  # Files are written into the private root from outside it, so no part of a
  # path may be a link (an absolute one would lead back to this machine).
  local path
  for path in /etc /etc/network /etc/network/interfaces.d /etc/network/interfaces \
              /etc/network/interfaces.d/eth0.cfg /etc/ostrel-sandbox-dir /data /usr /usr/bin /usr/sbin; do
    [[ ! -L "$root$path" ]] || die "$path is a symbolic link on this machine; refusing"
  done
  local led_dir="$root/sys/class/leds/a20-olinuxino-lime"
  mkdir -p "$root/sys/class/net" "$led_dir:red:usr" "$led_dir:green:usr" \
           "$root/data" "$root/etc/network/interfaces.d"
  mount --move "$S/mnt/net" "$root/sys/class/net"
  local led
  for led in red green; do
    printf '0\n' >"$led_dir:$led:usr/brightness"
    printf '255\n' >"$led_dir:$led:usr/max_brightness"
  done

  # The board's configuration, private to this run.
  if [[ ! -e "$root/etc/network/interfaces" ]]; then
    printf 'auto lo\niface lo inet loopback\n\nsource /etc/network/interfaces.d/*\n' >"$root/etc/network/interfaces"
  fi
  if [[ "$SANDBOX_ETH0_CFG" == 1 ]]; then
    {
      printf 'auto eth0\niface eth0 inet static\n'
      printf '    address %s\n' "${SANDBOX_IP%/*}"
      printf '    netmask %s\n' "$(prefix_to_netmask "${SANDBOX_IP#*/}")"
      [[ "$SANDBOX_GATEWAY" == none ]] || printf '    gateway %s\n' "$SANDBOX_GATEWAY"
    } >"$root/etc/network/interfaces.d/eth0.cfg"
  fi
  # Lets a stand-in find the call log even when called with an empty environment.
  printf '%s\n' "$S" >"$root/etc/ostrel-sandbox-dir"

  # Commands that change the machine are replaced at their real paths too, so
  # that a call with an absolute path is caught as well: a link is replaced
  # (never written through), a file is covered by a bind mount (system files
  # may be immutable). The real date is kept for reading the clock.
  local name
  for name in $RECORD_ONLY date; do
    for path in "$root/usr/sbin/$name" "$root/usr/bin/$name"; do
      if [[ "$name" == date && ! -e "$S/real/date" && -e "$path" ]]; then
        cp -L "$path" "$S/real/date"
      fi
      if [[ -L "$path" ]]; then
        ln -sfn "$standin" "$path"
      elif [[ -f "$path" ]]; then
        mount --bind "$standin" "$path"
      fi
    done
  done

  # Port forwarding, inner half: a unix socket in the state directory that the
  # outer half (in this machine's network namespace) connects to.
  local fwd
  for fwd in $SANDBOX_FORWARDS; do
    socat "UNIX-LISTEN:$S/forward-${fwd%%:*}.sock,fork,unlink-early" "TCP:127.0.0.1:${fwd#*:}" &
    inner_pids+=($!)
  done
  trap 'for p in "${inner_pids[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT

  export PATH="$SELF_DIR/bin:$PATH"
  local rc=0
  chroot "$root" /bin/sh -c 'cd "$1" 2>/dev/null || cd /; shift; exec "$@"' sandbox "$SANDBOX_CWD" "$@" || rc=$?
  return "$rc"
}

prefix_to_netmask() {
  local prefix="$1" mask i out=""
  mask=$(( prefix == 0 ? 0 : (0xffffffff << (32 - prefix)) & 0xffffffff ))
  for i in 24 16 8 0; do
    out+="$(( (mask >> i) & 255 ))"
    [[ $i == 0 ]] || out+="."
  done
  printf '%s' "$out"
}

if [[ "${1:-}" == __inner ]]; then
  shift
  inner "$@"
  exit $?
fi

# Directories that the sandbox must keep private (it writes into some of them).
is_system_dir() {
  local dir="$1" sys
  [[ "$dir" == / ]] && return 0
  for sys in /etc /usr /bin /sbin /lib /lib32 /lib64 /libx32 /var /data /sys /proc /dev /boot /run /ostrelserver; do
    [[ "$dir" == "$sys" || "$dir" == "$sys"/* ]] && return 0
  done
  return 1
}

# ---------------------------------------------------------------------------
# Outside: parse options, prepare the state directory, enter the namespaces.
# ---------------------------------------------------------------------------
forwards=()
shares=(/tmp /work)
ip_addr=192.168.7.2/24
gateway=192.168.7.1
eth0_cfg=1
state_dir=""
keep=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --forward) [[ "${2:-}" =~ ^[0-9]+:[0-9]+$ ]] || { echo "run-in-sandbox: --forward needs HOST:INNER" >&2; exit 2; }
               forwards+=("$2"); shift 2 ;;
    --share) dir="$(readlink -f "$2")"
             if is_system_dir "$dir"; then
               echo "run-in-sandbox: will not share the system directory $dir" >&2; exit 2
             fi
             shares+=("$dir"); shift 2 ;;
    --ip) [[ "${2:-}" =~ ^[0-9.]+/[0-9]+$ ]] || { echo "run-in-sandbox: --ip needs ADDR/PREFIX" >&2; exit 2; }
          ip_addr="$2"; shift 2 ;;
    --gateway) gateway="$2"; shift 2 ;;
    --no-eth0-cfg) eth0_cfg=0; shift ;;
    --state-dir) state_dir="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) usage; exit 0 ;;
    --) shift; break ;;
    -*) echo "run-in-sandbox: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) break ;;
  esac
done
[[ $# -gt 0 ]] || { usage >&2; exit 2; }

# Listing the cases of a test binary touches nothing: no sandbox needed (this
# keeps test discovery working for users who are not root).
for arg in "$@"; do
  if [[ "$arg" == --gtest_list_tests ]]; then
    exec "$@"
  fi
done

if [[ $(id -u) != 0 ]]; then
  echo "run-in-sandbox: must run as root (it creates mount and network namespaces)" >&2
  exit 2
fi
for tool in unshare ip chroot mount; do
  command -v "$tool" >/dev/null || { echo "run-in-sandbox: $tool is missing" >&2; exit 2; }
done
# The private root is one overlay over this machine's root file system: system
# directories on file systems of their own would be missing from it.
while read -r _id _parent _dev _root mp _rest; do
  case "$mp" in
    /etc|/usr|/bin|/sbin|/lib|/lib64) echo "run-in-sandbox: $mp is a separate mount here; not supported" >&2; exit 2 ;;
  esac
done </proc/self/mountinfo
if [[ ${#forwards[@]} -gt 0 ]] && ! command -v socat >/dev/null; then
  echo "run-in-sandbox: --forward needs socat" >&2
  exit 2
fi

if [[ -n "$state_dir" ]]; then
  mkdir -p "$state_dir"
  S="$(readlink -f "$state_dir")"
  keep=1
else
  S="$(mktemp -d /tmp/ostrel-sandbox.XXXXXX)"
fi
mkdir -p "$S/mnt" "$S/ctl" "$S/real"
: >"$S/calls.log"
chmod 0755 "$S"  # for the stand-ins of commands run as another user

# The working directory is shared too, unless it is a place of the system:
# those stay private (the sandbox changes /etc, /usr, /data inside).
cwd="$(pwd -P)"
if ! is_system_dir "$cwd"; then
  shares+=("$cwd")
fi
# Shares under another share come with it; bind each tree once.
unique_shares=()
for dir in "${shares[@]}"; do
  [[ -d "$dir" && "$dir" != / ]] || continue
  covered=0
  for prev in "${unique_shares[@]}"; do
    [[ "$dir" == "$prev" || "$dir" == "$prev"/* ]] && covered=1
  done
  [[ $covered == 1 ]] && continue
  # A share that contains earlier ones replaces them.
  kept=()
  for prev in "${unique_shares[@]}"; do
    [[ "$prev" == "$dir"/* ]] || kept+=("$prev")
  done
  unique_shares=("${kept[@]}" "$dir")
done

# Stand-ins (bin/ holds one link per command, all to standin.sh) that only
# record their calls; date, cp and sed run the real command when harmless.
RECORD_ONLY="ifup ifdown hwclock reboot halt poweroff shutdown systemctl"

host_pids=()
cleanup() {
  local p
  for p in "${host_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [[ $keep == 0 ]]; then
    # The sandbox's mounts are private to it; still, never delete through one.
    if ! has_mount_under "$S"; then
      rm -rf --one-file-system "$S"
    fi
  else
    echo "run-in-sandbox: state kept in $S" >&2
  fi
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# Port forwarding, outer half: loopback of this machine to the unix socket.
for fwd in "${forwards[@]}"; do
  socat "TCP-LISTEN:${fwd%%:*},bind=127.0.0.1,reuseaddr,fork" "UNIX-CONNECT:$S/forward-${fwd%%:*}.sock" &
  host_pids+=($!)
done

export OSTREL_SANDBOX=1 OSTREL_SANDBOX_DIR="$S" OSTREL_SANDBOX_LOG="$S/calls.log" OSTREL_SANDBOX_CTL="$S/ctl"
export OSTREL_SANDBOX_PEER=eth0-peer
export SANDBOX_SHARES="${unique_shares[*]}" SANDBOX_IP="$ip_addr" SANDBOX_GATEWAY="$gateway"
export SANDBOX_ETH0_CFG="$eth0_cfg" SANDBOX_FORWARDS="${forwards[*]}" SANDBOX_CWD="$cwd" RECORD_ONLY

rc=0
unshare --mount --net --propagation private -- bash "$SELF" __inner "$@" || rc=$?
exit "$rc"
