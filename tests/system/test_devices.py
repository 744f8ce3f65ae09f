"""Devices seen through the server: discovery, saving, silence and reloading.

Runs inside the board sandbox (see systest.py).
"""

import unittest
import xml.etree.ElementTree as ET

from systest import BOX_ID, SystemTest, frame_id


def stored_device_ids(server):
    root = ET.parse(server.store_file).getroot()
    return [d.findtext("id") for d in root.findall("./devices/device")]


class DeviceLifecycleTest(SystemTest):
    def test_discovery_save_silence_and_reload(self):
        server = self.start_server()
        server.require_devicemanager()
        self.assertEqual(server.devices_brief(), {"0": "DISCONNECTED"})
        server.set_device_timeout(6)
        sim = self.start_sim(["addr=1,loops=2,version=1.4", "addr=2,loops=1,version=2.13"])

        # Discovered from their alive messages, with the identity those carry.
        one = server.wait_state(1, "NEW")
        two = server.wait_state(2, "NEW")
        self.assertEqual({k: one[k] for k in ("vendor-id", "device-type", "software-version", "num-control-loops")},
                         {"vendor-id": "5", "device-type": "1", "software-version": "1.4", "num-control-loops": "2"})
        self.assertEqual(two["software-version"], "2.13")
        self.assertTrue(one["temperature"].isdigit(), one)  # vendor 5, type 1: the board temperature is shown
        self.assertEqual([c["id"] for c in server.get("/api/v1/devicemanager/devices/1/cloops")], ["0", "1"])
        props = server.get("/api/v1/devicemanager/devices/2/props")
        self.assertEqual({k: props[k] for k in ("name", "device-id", "num-control-loops", "err-state")},
                         {"name": "Device-2", "device-id": "2", "num-control-loops": "1", "err-state": "0"})

        # An alive message from the box's own address is no device.
        bus = self.open_bus()
        bus.send(frame_id(BOX_ID, id_type=0, request=False), bytes([5, 2, 1, 5, 0]))
        sim("add addr=4,loops=1")
        server.wait_state(4, "NEW")
        self.assertNotIn(str(BOX_ID), server.devices())
        sim("remove 4")
        server.wait_gone(4)

        # A save makes the discovered devices known.
        self.assertEqual(server.save_devices(), [])
        self.assertEqual(server.devices_brief(), {"0": "DISCONNECTED", "1": "CONNECTED", "2": "CONNECTED"})
        self.assertEqual(stored_device_ids(server), ["1", "2"])

        # A device that was never saved disappears when it falls silent ...
        sim("add addr=3,loops=1")
        server.wait_state(3, "NEW")
        sim("silent 3")
        server.wait_gone(3)
        sim("remove 3")

        # ... a known one stays, disconnected and without loops, until it is back.
        sim("silent 2")
        self.assertEqual(server.wait_state(2, "DISCONNECTED")["num-control-loops"], "0")
        self.assertEqual(server.device(1)["state"], "CONNECTED")
        sim("online 2")
        self.assertEqual(server.wait_state(2, "CONNECTED")["num-control-loops"], "1")

        # After a restart the saved devices come back disconnected, with their stored
        # names and the loops the history knows of them (their last-known values), and
        # connect at their first alive message.
        sim("silent all")
        server.restart()
        after = server.devices()
        self.assertEqual(sorted(after), ["0", "1", "2"])
        for addr, loops in (("1", "2"), ("2", "1")):
            self.assertEqual((after[addr]["state"], after[addr]["num-control-loops"]), ("DISCONNECTED", loops))
        self.assertEqual(server.get("/api/v1/devicemanager/devices/1/props")["name"], "Device-1")
        sim("online all")
        server.wait_device(1, "connected with 2 loops",
                           lambda e: e["state"] == "CONNECTED" and e["num-control-loops"] == "2")
        server.wait_device(2, "connected with 1 loop",
                           lambda e: e["state"] == "CONNECTED" and e["num-control-loops"] == "1")
        self.assertEqual(stored_device_ids(server), ["1", "2"])


if __name__ == "__main__":
    unittest.main()
