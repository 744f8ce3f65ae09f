"""The server under abuse: garbage, standard, error and remote frames, floods,
devices that come and go, concurrent REST clients, and SIGTERM in the middle of
it all. Nothing may crash, what was saved must survive, and (in the
ThreadSanitizer run, where OSTREL_SERVER is the TSan build) no data race may be
reported.

Runs inside the board sandbox (see systest.py).
"""

import collections
import sys
import json
import os
import random
import signal
import threading
import time
import unittest
import xml.etree.ElementTree as ET

import emucan
from systest import BOX_ID, IPCONFIG1, IPCONFIG2, HANG_GUARD, SystemTest, wait_until

LOAD_SECONDS = float(os.environ.get("OSTREL_LOAD_SECONDS", "20"))


def noise_frames(rng):
    """Endless stream of (kind, datagram) the bus must survive."""
    while True:
        kind = rng.choice(["short datagram", "long datagram", "random datagram", "standard", "error", "remote",
                           "extended", "alive"])
        data = bytes(rng.randrange(256) for _ in range(rng.randrange(9)))
        if kind == "short datagram":
            yield kind, bytes(rng.randrange(256) for _ in range(rng.randrange(16)))
        elif kind == "long datagram":
            yield kind, bytes(rng.randrange(256) for _ in range(rng.randrange(17, 64)))
        elif kind == "random datagram":
            yield kind, bytes(rng.randrange(256) for _ in range(16))
        elif kind == "standard":
            yield kind, emucan.pack_frame(rng.randrange(0x800), data)
        elif kind == "error":
            yield kind, emucan.pack_frame(emucan.ERR_FLAG | rng.randrange(1 << 29), data)
        elif kind == "remote":
            yield kind, emucan.pack_frame(emucan.EFF_FLAG | emucan.RTR_FLAG | rng.randrange(1 << 29), data)
        else:
            ident = rng.randrange(1 << 29)
            if kind == "alive":  # announces a random address, sometimes with the error flag
                ident = rng.randrange(128)
            device, request, obj = ident & 0x7F, ident & 0x80, (ident >> 8) & 0x3FFF
            if device == BOX_ID and request and obj in (IPCONFIG1, IPCONFIG2):
                continue  # a network change would restart the server on purpose
            yield kind, emucan.pack_frame(emucan.EFF_FLAG | ident, data)


class RobustnessTest(SystemTest):
    def test_noise_floods_churn_and_sigterm_under_load(self):
        server = self.start_server()
        server.require_devicemanager()
        server.set_device_timeout(6)
        bus = self.open_bus()
        sim = self.start_sim(["addr=1,loops=4", "addr=2,loops=2,errors=2", "addr=3,loops=1,cycle=4/7",
                              "addr=4,loops=3"], alive_ms=500)
        for addr in (1, 2, 4):
            server.wait_state(addr, "NEW")
        server.save_devices()
        saved = {"1", "2", "4"}
        self.assertTrue(saved <= {k for k, v in server.devices().items() if v["state"] == "CONNECTED"})

        stop = threading.Event()
        problems = []
        statuses = collections.Counter()
        terminated = threading.Event()

        paths = ["/api/v1/devicemanager/devices", "/api/v1/devicemanager/props", "/api/v1",
                 "/api/v1/system/network/devices/eth0/props"]
        for addr in (1, 2, 3, 4, 10):
            paths += [f"/api/v1/devicemanager/devices/{addr}/props", f"/api/v1/devicemanager/devices/{addr}/errlist",
                      f"/api/v1/devicemanager/devices/{addr}/cloops/0", f"/api/v1/devicemanager/devices/{addr}"]

        def client(seed, exchanges):
            """exchanges: also saves and bus exchanges (which wait up to 5 s for a silent device)."""
            rng = random.Random(seed)
            while not stop.is_set():
                roll = rng.random() if exchanges else 1.0
                accepted = (200, 404)
                try:
                    if roll < 0.05:
                        status, _ = server.request("GET", "/api/v1/devicemanager/ops/save_devices")
                    elif roll < 0.15:
                        addr = rng.choice([1, 2, 3, 4])
                        form = {"id_type": "4", "control_loop": "0", "id": str(rng.choice([16, 17, 32])),
                                "payload": "", "payload_length": "0"}
                        status, _ = server.request("POST", f"/api/v1/devicemanager/devices/{addr}/ops/send_message",
                                                   form)
                        # 504: a silent or flooded device did not answer; 503: the bus was
                        # busy with such devices, the request was not sent
                        accepted = (200, 404, 503, 504)
                    else:
                        status, _ = server.request("GET", rng.choice(paths))
                    if terminated.is_set():
                        continue  # answers while the server shuts down are not judged
                    statuses[status] += 1
                    if status not in accepted:
                        problems.append(f"status {status}")
                except Exception as e:  # noqa: BLE001 - every failure is reported below
                    if not terminated.is_set():
                        problems.append(f"{type(e).__name__}: {e}")

        def noise(seed):
            rng = random.Random(seed)
            frames = noise_frames(rng)
            while not stop.is_set():
                for _ in range(20):
                    bus.node.send_datagram(next(frames)[1])
                time.sleep(0.01)

        threads = [threading.Thread(target=client, args=(n, n < 2)) for n in range(4)]
        threads.append(threading.Thread(target=noise, args=(99,)))
        for t in threads:
            t.start()

        def stop_load():
            stop.set()
            for t in threads:
                t.join(HANG_GUARD)
        self.addCleanup(stop_load)

        # Devices come and go and flood the bus while the clients and the noise go on.
        deadline = time.monotonic() + LOAD_SECONDS
        sim("flood 1 300 quickinfo")
        sim("flood 4 100 unknown")
        step = 0
        while time.monotonic() < deadline:
            step += 1
            sim("add addr=10,loops=2" if step % 2 else "remove 10")
            sim(f"silent 4 {1 + step % 3}")
            if step == 4:
                sim("flood all off")
                sim("flood 2 200 alive")
            time.sleep(1.5)
            self.assertIsNone(server.proc.poll(), "the server ended under load")
        errors_before = self.persisted_errors(server, running=True)

        # SIGTERM in the middle of the load ends the process in good order.
        mark = server.stderr_mark()
        terminated.set()
        self.assertEqual(server.terminate(signal.SIGTERM), 0)
        server.wait_stderr("main: return from application run: 0 (GOOD)", since=mark)
        server.wait_stderr("main: Application exit requested.", since=mark)
        stop_load()
        print(f"\nREST statuses under load: {dict(statuses)}", file=sys.stderr)
        self.assertEqual(problems, [], f"statuses: {dict(statuses)}")
        self.assertGreater(statuses[200], 20)  # the load did happen

        # What was saved is there, readable, and comes back.
        root = ET.parse(server.store_file).getroot()
        self.assertTrue(saved <= {d.findtext("id") for d in root.findall("./devices/device")})
        self.assertFalse(os.path.exists(os.path.join(server.store_dir, "temp.xml")))
        errors_after = self.persisted_errors(server)
        self.assertTrue(errors_after.get("2"), "device 2 raised errors but none were persisted")
        for addr, entries in errors_before.items():
            self.assertTrue(set(entries) <= set(errors_after[addr]), f"device {addr} lost persisted errors")

        server.start()
        sim("flood all off")
        self.assertTrue(saved <= set(server.devices()))
        shown = {(e["text-id"], e["addr"]) for e in server.get("/api/v1/devicemanager/devices/2/errlist")}
        self.assertTrue({(t, a) for _, t, a in errors_after["2"]} <= shown)
        wait_until(lambda: server.device(1)["state"] == "CONNECTED", "device 1 to connect after the restart")

    @staticmethod
    def persisted_errors(server, running=False):
        """{device: [(date, text id, addr), ...]} of the error-list files (named by the
        device id), each parsed as JSON. A running server may be caught writing a
        file: then read it again."""
        def load(path):
            for attempt in range(50):
                try:
                    with open(path) as f:
                        return json.load(f)
                except (ValueError, FileNotFoundError):
                    if not running or attempt == 49:
                        raise
                    time.sleep(0.05)
        result = {}
        if os.path.isdir(server.errlist_dir):
            for name in filter(str.isdigit, os.listdir(server.errlist_dir)):
                result[name] = [(e["date"], e["text-id"], e["addr"])
                                for e in load(os.path.join(server.errlist_dir, name))]
        return result


if __name__ == "__main__":
    unittest.main()
