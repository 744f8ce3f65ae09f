#!/usr/bin/env bash
# Checks the sandbox itself: what the command sees inside, and that nothing
# of it is left on this machine afterwards.
set -euo pipefail
here="$(dirname "$(readlink -f "$0")")"
state="$(mktemp -d /tmp/ostrel-sandbox-selftest.XXXXXX)"
trap 'rm -rf "$state"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

host_etc_network=$(ls -la /etc/network 2>&1 || true)
host_links=$(ip -o link show | awk -F': ' '{print $2}' | sort)

"$here/run-in-sandbox.sh" --state-dir "$state/run" bash -euo pipefail -c '
  fail() { echo "FAIL inside: $*" >&2; exit 1; }
  [[ "$OSTREL_SANDBOX" == 1 ]] || fail "OSTREL_SANDBOX not set"
  ip -4 -o addr show dev eth0 | grep -q "inet 192.168.7.2/24 brd 192.168.7.255" || fail "eth0 address"
  grep -q "^eth0[[:space:]]00000000[[:space:]]0107A8C0" /proc/net/route || fail "default route"
  [[ $(cat /sys/class/net/eth0/address) =~ ^([0-9a-f]{2}:){5}[0-9a-f]{2}$ ]] || fail "eth0 MAC"
  [[ $(cat /sys/class/net/eth0/carrier) == 1 ]] || fail "carrier up"
  ip link set "$OSTREL_SANDBOX_PEER" down
  [[ $(cat /sys/class/net/eth0/carrier 2>/dev/null || echo 0) == 0 ]] || fail "carrier down"
  ip link set "$OSTREL_SANDBOX_PEER" up
  for led in red green; do
    echo 255 > "/sys/class/leds/a20-olinuxino-lime:$led:usr/brightness"
  done
  grep -q "^iface eth0 inet static" /etc/network/interfaces.d/eth0.cfg || fail "eth0.cfg"
  echo x > /etc/network/interfaces.d/private; mkdir -p /data/etc/network
  date --set=2001-01-01 >/dev/null; [[ $(date +%Y) != 2001 ]] || fail "clock was set"
  /usr/sbin/hwclock --systohc; reboot; ifup -i /etc/network/interfaces.d/eth0.cfg eth0
  echo "exit 7" > "$OSTREL_SANDBOX_CTL/ifdown"; rc=0; ifdown eth0 || rc=$?; [[ $rc == 7 ]] || fail "ifdown control"
  echo "signal KILL" > "$OSTREL_SANDBOX_CTL/cp"; rc=0; cp /etc/hostname /tmp/x 2>/dev/null || rc=$?; [[ $rc == 137 ]] || fail "cp control"
  echo "once exit 4 RTNETLINK answers: Operation not supported" > "$OSTREL_SANDBOX_CTL/ifup"
  rc=0; said=$(ifup can0 2>&1) || rc=$?
  [[ $rc == 4 && $said == "RTNETLINK answers: Operation not supported" ]] || fail "once control: $rc $said"
  ifup can0 || fail "once control applied twice"
  exit 3
' && fail "exit status not passed on" || [[ $? == 3 ]] || fail "exit status not passed on"

expected="date --set=2001-01-01
date +%Y
hwclock --systohc
reboot
ifup -i /etc/network/interfaces.d/eth0.cfg eth0
ifdown eth0
cp /etc/hostname /tmp/x
ifup can0
ifup can0"
[[ "$(cat "$state/run/calls.log")" == "$expected" ]] || fail "call log: $(cat "$state/run/calls.log")"

[[ "$(ls -la /etc/network 2>&1 || true)" == "$host_etc_network" ]] || fail "host /etc/network changed"
[[ ! -e /data/etc/network ]] || fail "host /data changed"
[[ "$(ip -o link show | awk -F': ' '{print $2}' | sort)" == "$host_links" ]] || fail "host links changed"

# Port forwarding from this machine's loopback into the sandbox.
if command -v socat >/dev/null; then
  port=$(( 20000 + RANDOM % 20000 ))
  answer=$("$here/run-in-sandbox.sh" --forward "$port:8000" bash -c '
    socat TCP-LISTEN:8000,bind=127.0.0.1,reuseaddr SYSTEM:"echo from-sandbox" &
    wait' 2>/dev/null &
    sandbox=$!
    # A loaded machine may take many seconds to set the sandbox up; a listener that
    # never gets its connection must not keep the test waiting for it.
    for _ in $(seq 600); do
      if answer=$(socat -T 5 - "TCP:127.0.0.1:$port" </dev/null 2>/dev/null) && [[ -n "$answer" ]]; then
        echo "$answer"; break
      fi
      sleep 0.1
    done
    [[ -n "${answer:-}" ]] || kill "$sandbox" 2>/dev/null || true
    wait)
  [[ "$answer" == from-sandbox ]] || fail "port forwarding: '$answer'"
fi
echo "sandbox selftest passed"
