"""The box as a node on the field bus: its alive message, its answers to the
network requests, its status LEDs, and a network change made over the bus.

Runs inside the board sandbox (see systest.py): eth0 there is 192.168.7.2/24
with gateway 192.168.7.1, configured statically in eth0.cfg; ifup and ifdown are
stand-ins that record their calls in $OSTREL_SANDBOX_LOG.
"""

import os
import subprocess
import time
import unittest

from systest import (BOX_ID, EFF, ID_TYPE_PDO, IPCONFIG1, IPCONFIG2, QUICK_INFO, SystemTest, frame_id, is_message,
                     wait_until)

ETH0_CFG = "/etc/network/interfaces.d/eth0.cfg"
LEDS = "/sys/class/leds/a20-olinuxino-lime:{}:usr/brightness"
ALIVE_ID = EFF | BOX_ID  # id type 0, loop 0, identifier 0, response


def led(colour):
    with open(LEDS.format(colour)) as f:
        return f.read().strip()


def read(path):
    with open(path) as f:
        return f.read()


class BoxNodeTest(SystemTest):
    def ask(self, bus, obj, payload=b"", loop=0):
        """Sends a process-data request to the box; returns the answer's payload."""
        answer = bus.request(frame_id(BOX_ID, ID_TYPE_PDO, loop, obj), payload,
                             lambda f: is_message(f, BOX_ID, ID_TYPE_PDO, obj, loop),
                             f"the box's answer to object {obj:#x}, loop {loop}")
        return answer.data

    def test_alive_answers_and_leds(self):
        server = self.start_server()
        bus = self.open_bus()

        first = bus.wait(lambda f: f.can_id == ALIVE_ID, what="the box's alive message")
        second = bus.wait(lambda f: f.can_id == ALIVE_ID, since=first[0] + 1, what="a second alive message")
        for _, _, frame in (first, second):
            self.assertEqual(frame.data, bytes([5, 2, 1, 5, 0]))
        # Every 5 seconds, not more often (the margin absorbs when our reader thread ran).
        self.assertGreaterEqual(second[1] - first[1], 4.5)

        mac = bytes.fromhex(read("/sys/class/net/eth0/address").strip().replace(":", ""))
        cases = [
            ("quick info: the hardware address", QUICK_INFO, b"", 0, mac),
            ("IPConfig1: static 192.168.7.2", IPCONFIG1, b"", 0, bytes([2, 7, 168, 192, 1])),
            ("IPConfig1, 3 bytes: only asks", IPCONFIG1, bytes(3), 0, bytes([2, 7, 168, 192, 1])),
            ("IPConfig1, bad mode: ignored", IPCONFIG1, bytes([2, 0, 0, 0]), 0, bytes([2, 7, 168, 192, 1])),
            ("IPConfig2: gateway and mask", IPCONFIG2, b"", 0, bytes([1, 7, 168, 192, 255, 255, 255, 0])),
            ("IPConfig2, 7 bytes: only asks", IPCONFIG2, bytes(7), 0, bytes([1, 7, 168, 192, 255, 255, 255, 0])),
            ("quick info, loop 1", QUICK_INFO, b"", 1, b""),
            ("IPConfig1, loop 1", IPCONFIG1, b"", 1, b""),
            ("IPConfig2, loop 2", IPCONFIG2, bytes(8), 2, b""),
        ]
        for what, obj, payload, loop, answer in cases:
            with self.subTest(what):
                self.assertEqual(self.ask(bus, obj, payload, loop), answer)
        self.assertIn("IPConfig1 request with invalid data ignored:  2 0 0 0", server.log_text())

        # Other objects, responses and other id types addressed to the box get no
        # answer: the answer to a request sent after them comes first.
        mark = bus.mark()
        bus.send(frame_id(BOX_ID, ID_TYPE_PDO, 0, 0x200))
        bus.send(frame_id(BOX_ID, ID_TYPE_PDO, 0, IPCONFIG1, request=False))
        bus.send(frame_id(BOX_ID, 3, 0, IPCONFIG1))
        self.ask(bus, QUICK_INFO)
        answers = bus.since(mark, lambda f: (f.can_id & 0xFF) == BOX_ID and f.can_id != ALIVE_ID)
        self.assertEqual([f.can_id for _, _, f in answers],
                         [frame_id(BOX_ID, ID_TYPE_PDO, 0, QUICK_INFO, request=False)])

        # Healthy: green on, red off. Without a carrier on eth0: red on, green off.
        wait_until(lambda: (led("green"), led("red")) == ("255", "0"), "green LED on, red off",
                   describe=lambda: (led("green"), led("red")))
        peer = os.environ["OSTREL_SANDBOX_PEER"]
        subprocess.run(["ip", "link", "set", peer, "down"], check=True)
        self.addCleanup(subprocess.run, ["ip", "link", "set", peer, "up"], check=True)
        wait_until(lambda: (led("green"), led("red")) == ("0", "255"), "red LED on, green off without carrier",
                   describe=lambda: (led("green"), led("red")))
        subprocess.run(["ip", "link", "set", peer, "up"], check=True)
        wait_until(lambda: (led("green"), led("red")) == ("255", "0"), "green LED on again",
                   describe=lambda: (led("green"), led("red")))

    def test_network_change_over_the_bus(self):
        original = read(ETH0_CFG)
        self.addCleanup(self.restore_eth0_cfg, original)
        server = self.start_server()
        bus = self.open_bus()
        calls_log = os.environ["OSTREL_SANDBOX_LOG"]
        pid = server.proc.pid

        def change(obj, payload, expect_cfg):
            """Sends a set request; the answer still shows the active settings, then
            the server restarts and activates the new ones."""
            before = self.ask(bus, obj)
            calls = len(read(calls_log).splitlines())
            mark = server.stderr_mark()
            self.assertEqual(self.ask(bus, obj, payload), before)
            server.wait_stderr("main: return from application run: 1 (RESTART)", since=mark)
            server.wait_stderr("main: Application restart requested...", since=mark)
            server.wait_serving()
            self.assertEqual(server.proc.pid, pid)  # restarted inside the process
            self.assertEqual(read(calls_log).splitlines()[calls:],
                             [f"ifdown -i {ETH0_CFG} eth0", f"ifup -i {ETH0_CFG} eth0"])
            self.assertEqual(read(ETH0_CFG), expect_cfg)
            self.assertFalse(os.path.exists(ETH0_CFG + ".apply"))

        # To DHCP with the 4-byte form.
        change(IPCONFIG1, bytes([0, 0, 0, 0]), "auto eth0\niface eth0 inet dhcp\n")
        self.assertEqual(self.ask(bus, IPCONFIG1)[4], 0)
        self.assertEqual(server.get("/api/v1/system/network/devices/eth0/props")["type"], "dhcp")

        # Gateway and mask cannot be set while DHCP is on.
        self.assertEqual(self.ask(bus, IPCONFIG2, bytes([1, 1, 168, 192, 255, 255, 0, 0])),
                         bytes([1, 7, 168, 192, 255, 255, 255, 0]))
        self.assertIn("IPConfig2 set request ignored because network type is DHCP!", server.log_text())

        # Static 192.168.1.20 with the 5-byte form; the active mask and gateway stay.
        change(IPCONFIG1, bytes([20, 1, 168, 192, 1]),
               "auto eth0\niface eth0 inet static\n    address 192.168.1.20\n    netmask 255.255.255.0\n"
               "    gateway 192.168.7.1\n")
        self.assertEqual(self.ask(bus, IPCONFIG1)[4], 1)

        # Gateway and mask of a static box. The address is the interface's own: the
        # sandbox's ifup stand-in leaves eth0 as it is.
        change(IPCONFIG2, bytes([1, 1, 168, 192, 255, 255, 0, 0]),
               "auto eth0\niface eth0 inet static\n    address 192.168.7.2\n    netmask 255.255.0.0\n"
               "    gateway 192.168.1.1\n")
        props = server.get("/api/v1/system/network/devices/eth0/props")
        self.assertEqual((props["type"], props["ip"]), ("static", "192.168.7.2"))

        # The active values again restart nothing; a fourth change within a minute of
        # the three above is ignored: the limit holds across the restarts they caused.
        mark = server.stderr_mark()
        calls = len(read(calls_log).splitlines())
        active = bytes([1, 7, 168, 192, 255, 255, 255, 0])
        self.assertEqual(self.ask(bus, IPCONFIG2, active), active)
        self.assertEqual(self.ask(bus, IPCONFIG2, bytes([1, 1, 168, 192, 255, 255, 0, 0])), active)
        self.assertIn("IPConfig2 set request ignored: the field bus may change the network settings 3 times in 60 s",
                      server.log_text())
        time.sleep(1)
        server.wait_serving()
        self.assertEqual(server.proc.pid, pid)
        self.assertNotIn("main: Application restart requested...", server.stderr_lines[mark:])
        self.assertEqual(read(calls_log).splitlines()[calls:], [])

    def restore_eth0_cfg(self, content):
        with open(ETH0_CFG, "w") as f:
            f.write(content)
        for leftover in (ETH0_CFG + ".apply", ETH0_CFG + ".apply.tmp"):
            if os.path.exists(leftover):
                os.remove(leftover)


if __name__ == "__main__":
    unittest.main()
