"""The box's build: the armhf ostrelserver under qemu-arm-static in the board
sandbox, on the emulated bus with the (native) device simulator.

Environment as in systest.py, plus OSTREL_ARMHF_SERVER (the cross-built
binary; without it the test skips, in CI it fails). The start-up time printed
is that of the emulated program, nothing like the box's.
"""

import os
import shutil
import sys
import time
import unittest
import xml.etree.ElementTree as ET

from systest import SystemTest, wait_until

ARMHF_SERVER = os.environ.get("OSTREL_ARMHF_SERVER", "")


class ArmhfServerTest(SystemTest):
    def setUp(self):
        super().setUp()
        if not os.access(ARMHF_SERVER, os.X_OK):
            message = f"no armhf build at OSTREL_ARMHF_SERVER={ARMHF_SERVER!r} (scripts/build-armhf.sh)"
            if os.environ.get("OSTREL_CI") == "1":
                self.fail(message)
            self.skipTest(message)
        qemu = shutil.which("qemu-arm-static")
        self.assertIsNotNone(qemu, "qemu-arm-static (scripts/build-armhf.sh installs it)")
        # This machine has no binfmt registration for ARM: the program is started through QEMU,
        # which passes signals and the exit status through.
        self.launcher = os.path.join(self.work, "ostrelserver-armhf")
        with open(self.launcher, "w") as f:
            f.write(f'#!/bin/sh\nexec {qemu} -L / {ARMHF_SERVER} "$@"\n')
        os.chmod(self.launcher, 0o755)

    def test_discovery_values_save_and_sigterm(self):
        began = time.monotonic()
        server = self.start_server(binary=self.launcher)
        print(f"\narmhf ostrelserver under qemu-arm-static (emulated): first /api answer "
              f"{time.monotonic() - began:.2f} s after the start", file=sys.stderr)
        server.require_devicemanager()

        sim = self.start_sim(["addr=1,loops=2"])
        server.wait_state(1, "NEW")
        sim("setpoint 1 0 55.5")
        self.wait_loop_value(server, "SollTemp", "55.5")

        self.assertEqual(server.save_devices(), [])
        stored = ET.parse(server.store_file).getroot()
        self.assertEqual([d.findtext("id") for d in stored.findall("./devices/device")], ["1"])

        self.assertEqual(server.terminate(), 0, server.stderr_tail())

    def wait_loop_value(self, server, key, value):
        loop = "/api/v1/devicemanager/devices/1/cloops/0"
        wait_until(lambda: server.get(loop).get(key) == value, f"loop 0 to show {key}={value}",
                   describe=lambda: server.get(loop))


if __name__ == "__main__":
    unittest.main()
