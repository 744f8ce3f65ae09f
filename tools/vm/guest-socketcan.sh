#!/bin/sh
# Runs inside the test VM (see run-vm-test.sh): sets up a virtual CAN interface
# that is up (vcan0) and one that is down (vcan1), then runs the SocketCAN test
# binary against them with can-utils as the other nodes.
#
#   guest-socketcan.sh <test-binary> [gtest args...]
set -eu
binary=$1
shift

echo "kernel $(uname -r)"
ip link add dev vcan0 type vcan
ip link set vcan0 up
ip link add dev vcan1 type vcan
# Proves the kernel's CAN stack before the test binary, which skips without it.
cansend vcan0 1FFFFFFF#

rc=0
OSTREL_VCAN=vcan0 OSTREL_VCAN_DOWN=vcan1 "$binary" "$@" >out/gtest.log 2>&1 || rc=$?
cat out/gtest.log
if grep -q '^\[  SKIPPED \]' out/gtest.log; then
  echo "guest-socketcan: tests were skipped inside the VM"
  exit 1
fi
grep -q '^\[  PASSED  \]' out/gtest.log || [ "$rc" -ne 0 ] || rc=1
exit "$rc"
