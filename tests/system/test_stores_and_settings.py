"""Stores that cannot be read or written, and settings that would lock the box out.

The real ostrelserver in the board sandbox (see systest.py): a damaged property
store at start-up, a full file system under the store, and refused clock, CAN
bitrate and Ethernet settings, all seen from outside (HTTP, files, the bus, the
sandbox's command log).
"""

import glob
import os
import subprocess
import unittest
import xml.etree.ElementTree as ET

from systest import BOX_ID, ID_TYPE_PDO, IPCONFIG2, Server, SystemTest, frame_id, is_message, wait_until

ETH0_CFG = "/etc/network/interfaces.d/eth0.cfg"
ETH0_PENDING = ETH0_CFG + ".apply"
ETH0_TEMP = ETH0_PENDING + ".tmp"
CAN0_PENDING = "/etc/network/interfaces.d/can0.cfg.apply"
DECLARATION = '<?xml version="1.0" encoding="utf-8"?>\n'
GOOD_STORE = (DECLARATION + "<devicemanager><id>devicemanager</id><version>1</version>"
              "<device_connection_timeout_in_seconds>30</device_connection_timeout_in_seconds>"
              "<devices><device><version>1</version><id>9</id><name>Device-9</name></device></devices>"
              "</devicemanager>")
SUCCESS = {"status": "Setting properties was successful!"}
TIMEOUT_KEY = "device_connection_timeout_in_seconds"


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


class StoresAndSettingsTest(SystemTest):
    def calls(self):
        """The sandbox's stand-in command log, one call per entry."""
        return read(os.environ["OSTREL_SANDBOX_LOG"]).splitlines()

    def control(self, command, action):
        """Makes the stand-in of command behave as action until the test ends."""
        path = os.path.join(os.environ["OSTREL_SANDBOX_CTL"], command)
        with open(path, "w") as f:
            f.write(action + "\n")
        self.addCleanup(lambda: os.path.exists(path) and os.remove(path))

    def server_with_store(self, name, content):
        """A server whose store file holds content (bytes) before it starts."""
        server = Server(os.path.join(self.work, name), self.bus_dir)
        os.makedirs(server.store_dir)
        with open(server.store_file, "wb") as f:
            f.write(content)
        self.servers.append(server)
        self.addCleanup(self.check_sanitizers, server)
        self.addCleanup(server.stop)
        return server.start()

    def test_damaged_stores_are_kept_aside_and_the_box_comes_up(self):
        self.start_sim(["addr=5,loops=1"], alive_ms=300)
        cases = [
            # (name, store content, kept aside, what the store holds afterwards)
            ("truncated", GOOD_STORE[:len(GOOD_STORE) // 2].encode(), True, None),
            ("empty file", b"", True, None),
            ("not xml", b"this is not a store\n", True, None),
            ("zero-filled by a power cut", bytes(512), True, None),
            # Deep enough to overflow the XML reader's stack: refused before it runs.
            ("nested 50,000 levels deep", (DECLARATION + "<a>" * 50000 + "</a>" * 50000).encode(), True, None),
            ("empty device manager", (DECLARATION + "<devicemanager/>").encode(), True, "devicemanager"),
            ("device id not a number",
             GOOD_STORE.replace("</devices>", "<device><version>1</version><id>abc</id><name>x</name>"
                                "</device></devices>").encode(), True, "devicemanager"),
            ("version of a newer server", GOOD_STORE.replace("<version>1</version><device_", "<version>2</version>"
                                                             "<device_").encode(), True, "devicemanager"),
            # Readable, only without devices: nothing is set aside and nothing is lost.
            ("unrelated root entry", (DECLARATION + "<other>kept</other>").encode(), False, "other"),
        ]
        for name, content, kept_aside, afterwards in cases:
            with self.subTest(name):
                server = self.server_with_store(name.replace(" ", "-"), content)
                try:
                    self.check_damaged_store_case(server, name, content, kept_aside, afterwards)
                finally:
                    server.stop()  # the next case takes the same port

    def check_damaged_store_case(self, server, name, content, kept_aside, afterwards):
        """Start-up with one damaged store, a save, and a restart on what was saved."""
        # The API answers and devices are found again on the bus.
        server.wait_state(5, "NEW")
        self.assertNotIn("9", server.devices())

        aside = glob.glob(server.store_file + ".damaged-*")
        if kept_aside:
            self.assertEqual(len(aside), 1, os.listdir(server.store_dir))
            self.assertEqual(read(aside[0], "rb"), content)
            self.assertIn(f"SetupPropertyStore: Kept the damaged property store as '{aside[0]}'; "
                          "starting without stored devices", server.log_text())
        else:
            self.assertEqual(aside, [])
        if afterwards is None:
            # Nothing of it could be read: the box starts like a new one.
            self.assertFalse(os.path.exists(server.store_file))
        else:
            # What was readable is written back at once, so the next start reads it.
            root = ET.fromstring(read(server.store_file))
            self.assertEqual(root.tag, afterwards)

        # A save afterwards keeps what the store held besides the devices, and a
        # restart loads what was saved.
        self.assertEqual(server.save_devices(), [])
        saved = read(server.store_file)
        if name == "unrelated root entry":
            self.assertIn("<other>kept</other>", saved)
        self.assertIn("<id>5</id>", saved)
        server.restart()
        # Loaded from the store, not discovered anew.
        self.assertIn(server.device(5)["state"], ("DISCONNECTED", "CONNECTED"))
        self.assertEqual(len(glob.glob(server.store_file + ".damaged-*")), len(aside))

    def test_failed_save_on_a_full_disk_is_an_error_and_keeps_the_file(self):
        server_dir = os.path.join(self.work, "server")
        store_dir = os.path.join(server_dir, "pstore")
        os.makedirs(store_dir)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "fullfs", store_dir], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", store_dir])
        server = self.start_server()
        self.start_sim(["addr=5,loops=1"], alive_ms=300)
        server.wait_state(5, "NEW")
        self.assertEqual(server.save_devices(), [])
        before = read(server.store_file)

        filler = os.path.join(store_dir, "filler")
        with open(filler, "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"\0" * 4096)
            except OSError:
                pass

        requests = [
            ("save", "GET", "/api/v1/devicemanager/ops/save_devices", None),
            ("timeout by POST", "POST", "/api/v1/devicemanager/props", {TIMEOUT_KEY: "45"}),
            ("timeout by GET", "GET", f"/api/v1/devicemanager/props?{TIMEOUT_KEY}=45", None),
        ]
        for name, method, path, form in requests:
            with self.subTest(name):
                status, body = server.request(method, path, form)
                self.assertEqual(status, 500, body)
                self.assertEqual(read(server.store_file), before)
                self.assertEqual(server.get("/api/v1/devicemanager/props"), {TIMEOUT_KEY: "30"})
        # stderr is read by a thread of its own, which may not have the line yet.
        server.wait_stderr("Failed to write persistable object(s) to file!")
        self.assertEqual(glob.glob(server.store_file + ".tmp"), [])

        os.remove(filler)
        self.assertEqual(server.post("/api/v1/devicemanager/props", {TIMEOUT_KEY: "45"}), SUCCESS)
        self.assertIn(f"<{TIMEOUT_KEY}>45</{TIMEOUT_KEY}>", read(server.store_file))

    def test_refused_settings_change_nothing(self):
        server = self.start_server()
        eth0_cfg = read(ETH0_CFG)
        props = {
            "datetime": "/api/v1/system/datetime/props",
            "can0": "/api/v1/system/network/devices/can0/props",
            "eth0": "/api/v1/system/network/devices/eth0/props",
        }
        static = lambda **values: dict({"type": "static", "ip": "192.168.7.20", "subnet_mask": "255.255.255.0"},
                                       **values)
        cases = [
            # (name, resource, form, stand-in (command, action) or None, commands expected to run, log line)
            ("a day the month does not have", "datetime", {"date": "2016-02-31"}, None, [], None),
            ("date refuses the value", "datetime", {"date": "2016-05-01", "time": "13:45:00"}, ("date", "exit 1"),
             ["date --set=2016-05-01"], "ApplyDateTimeSettings: Failed to set system date! Error code: 1"),
            ("hwclock fails", "datetime", {"time": "13:45:00"}, ("hwclock", "exit 1"),
             ["date --set=13:45:00", "hwclock --systohc"],
             "ApplyDateTimeSettings: Failed to sync the hardware clock! Error code: 1"),
            ("negative bitrate", "can0", {"bitrate": "-1"}, None, [], None),
            ("bitrate zero", "can0", {"bitrate": "0"}, None, [], None),
            ("bitrate above classical CAN", "can0", {"bitrate": "1000001"}, None, [],
             "ApplyCanbusSettings: Invalid bitrate value: 1000001"),
            ("bitrate that wraps", "can0", {"bitrate": "4294967295"}, None, [], None),
            ("broadcast address", "eth0", static(ip="255.255.255.255"), None, [],
             "ApplyEthernetSettings: Refusing settings: address 255.255.255.255 is the broadcast address"),
            ("non-contiguous mask", "eth0", static(subnet_mask="1.2.3.4"), None, [],
             "ApplyEthernetSettings: Refusing settings: netmask 1.2.3.4 is not contiguous"),
            ("unspecified address", "eth0", static(ip="0.0.0.0"), None, [], None),
            ("multicast address", "eth0", static(ip="224.0.0.5"), None, [], None),
            ("loopback address", "eth0", static(ip="127.0.0.1"), None, [], None),
            ("network address of the subnet", "eth0", static(ip="192.168.7.0"), None, [], None),
            ("broadcast address of the subnet", "eth0", static(ip="192.168.7.255"), None, [], None),
            ("broadcast gateway", "eth0", static(gateway="255.255.255.255"), None, [], None),
            ("gateway that is no address", "eth0", static(gateway="garbage"), None, [],
             "SetProperties: Refusing gateway <garbage>: not an IPv4 address"),
        ]
        for name, resource, form, standin, commands, line in cases:
            with self.subTest(name):
                if standin:
                    self.control(*standin)
                calls = len(self.calls())
                status, body = server.request("POST", props[resource], form)
                self.assertEqual(status, 400, body)
                self.assertEqual(self.calls()[calls:], commands)
                if line:
                    self.assertIn(line, server.log_text())
                if standin:
                    os.remove(os.path.join(os.environ["OSTREL_SANDBOX_CTL"], standin[0]))
                for path in (ETH0_PENDING, ETH0_TEMP, CAN0_PENDING):
                    self.assertFalse(os.path.exists(path), path)
                self.assertEqual(read(ETH0_CFG), eth0_cfg)

        # The same check covers the field bus: a non-contiguous mask in an IPConfig2
        # request is refused and the box answers with its unchanged settings.
        bus = self.open_bus()
        got = bus.request(frame_id(BOX_ID, ID_TYPE_PDO, 0, IPCONFIG2), bytes([1, 7, 168, 192, 1, 2, 3, 4]),
                          lambda f: is_message(f, BOX_ID, ID_TYPE_PDO, IPCONFIG2, 0), "the box's IPConfig2 answer")
        self.assertEqual(got.data, bytes([1, 7, 168, 192, 255, 255, 255, 0]))
        self.assertIn("Failed to set gateway and subnet mask in response to IPConfig2 request!", server.log_text())
        self.assertFalse(os.path.exists(ETH0_PENDING))
        self.assertEqual(server.stderr_lines.count("main: Creating application..."), 1)

        # A gateway of 0.0.0.0 means none: the setting is written without one.
        mark = server.stderr_mark()
        self.assertEqual(server.post(props["eth0"], static(gateway="0.0.0.0")), SUCCESS)
        server.wait_stderr("main: Application restart requested...", mark)
        server.wait_serving()
        self.assertEqual(read(ETH0_CFG), "auto eth0\niface eth0 inet static\n    address 192.168.7.20\n"
                                         "    netmask 255.255.255.0\n")
        # The edge of classical CAN is accepted.
        mark = server.stderr_mark()
        self.assertEqual(server.post(props["can0"], {"bitrate": "1000000"}), SUCCESS)
        server.wait_stderr("main: Application restart requested...", mark)
        wait_until(lambda: not os.path.exists(CAN0_PENDING), "the CAN setting to be activated")
        self.assertIn("type can bitrate 1000000 restart-ms 1000", read("/etc/network/interfaces.d/can0.cfg"))


if __name__ == "__main__":
    unittest.main()
