"""The box's event log and alarms against the real server and the device simulator:
every kind of event the bus and the API make, the alarms' states and who
acknowledged them, what a restart and a SIGKILL leave, and who may acknowledge.

The bus counts as silent after 3 s (events.bus_silent) and devices as lost after
6 s, so that one run of the whole story takes about half a minute.

Runs inside the board sandbox (CTest starts it there) with the harness of
systest.py.
"""

import http.client
import json
import os
import signal
import time
import unittest

from systest import (HANG_GUARD, Server, SystemTest, digest_authorization, local_literal, parse_box_time, wait_until,
                     write_htdigest)

BUS_SILENT = 3
ALIVE_TIMEOUT = 6
PASSWORDS = {"admin": "full-secret-1", "guest": "read-secret-2"}
FORM = {"Content-Type": "application/x-www-form-urlencoded"}


def call(server, method, path, body=None, headers=None):
    """(status, {lower-case header name: value}, body text)."""
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=HANG_GUARD)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        response = conn.getresponse()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read().decode()
    finally:
        conn.close()


def make_server(test, **kwargs):
    """A server whose event log lives in its own directory, with the short bus-silent period."""
    server = Server(os.path.join(test.work, "server"), test.bus_dir, **kwargs)
    with open(server.config) as f:
        config = json.load(f)
    config["events"] = {"dir": os.path.join(server.base, "events"), "bus_silent": str(BUS_SILENT)}
    with open(server.config, "w") as f:
        json.dump(config, f, indent=2)
    test.servers.append(server)
    test.addCleanup(test.check_sanitizers, server)
    test.addCleanup(server.stop)
    return server


class EventLogTest(SystemTest):
    def events(self, query=""):
        return self.server.get("/api/v1/events?limit=1000" + query)["events"]

    def kinds(self, after=0):
        return [e["kind"] for e in reversed(self.events(f"&after={after}"))]

    def wait_event(self, kind, device="", after=0, **fields):
        def probe():
            for event in self.events(f"&after={after}"):
                if event["kind"] == kind and event["device"] == device and \
                        all(event[k] == v for k, v in fields.items()):
                    return event
            return None
        return wait_until(probe, f"event {kind} {device} {fields}", describe=lambda: self.kinds(after))

    def alarms(self):
        return {a["id"]: a for a in self.server.get("/api/v1/alarms")["alarms"]}

    def acknowledge(self, alarm_id):
        return self.server.post("/api/v1/alarms/ops/acknowledge", {"id": alarm_id})

    def test_every_kind_once_with_its_time_and_the_alarms_through_restart_and_sigkill(self):
        started = local_literal(time.time()) - 1
        self.server = make_server(self)
        self.server.start()
        sim = self.start_sim(["addr=1,loops=2", "addr=2,loops=1"])
        self.server.wait_state(1, "NEW")
        self.server.wait_state(2, "NEW")
        self.server.set_device_timeout(ALIVE_TIMEOUT)  # also saves: both devices are kept
        first = self.wait_event("settings_changed")
        self.assertIn("device_connection_timeout_in_seconds=6", first["text"])
        self.assertEqual(first["user"], "")

        sim("sensor 1 0 on")
        self.wait_event("loop_fault_raised", "1", cloop="0", flag="RTemp_Err")
        sim("error 2 17")
        self.wait_event("error_stored", "2")
        sim("silent 2")
        self.wait_event("device_lost", "2")
        self.assertTrue(self.alarms()["device_lost/2"]["active"])
        sim("online 2")
        self.wait_event("device_back", "2")
        self.server.get("/api/v1/devicemanager/devices/2/ops/errlist_reset")
        self.server.get("/api/v1/devicemanager/devices/2/ops/errlist_clear")
        sim("sensor 1 0 off")
        self.wait_event("loop_fault_cleared", "1", cloop="0", flag="RTemp_Err")
        alarms = self.alarms()
        self.assertEqual(sorted(a for a in alarms if alarms[a]["active"]), [])
        self.assertEqual(alarms["error_new/2"]["cleared"] != "", True)
        self.assertIn("loop_fault/1/0/Reg_Err", alarms)

        # The whole bus goes quiet: one alarm, and the devices lost with it raise none.
        sim("silent all")
        self.wait_event("bus_silent")
        before_lost = self.server.get("/api/v1/events?limit=1")["last_seq"]
        self.wait_event("device_lost", "1", after=before_lost)
        self.wait_event("device_lost", "2", after=before_lost)
        active = sorted(a for a, alarm in self.alarms().items() if alarm["active"])
        self.assertEqual(active, ["bus_silent"])
        metrics = call(self.server, "GET", "/metrics")[2]
        self.assertIn('ostrel_alarms_active{kind="bus_silent",device=""} 1', metrics)
        sim("online all")
        self.wait_event("bus_back")
        self.wait_event("device_back", "1")

        kinds = self.kinds()
        for kind in ("app_started", "device_discovered", "device_saved", "settings_changed", "loop_fault_raised",
                     "error_stored", "device_back", "error_state_reset", "error_list_cleared",
                     "loop_fault_cleared", "bus_silent", "bus_back"):
            with self.subTest(kind=kind):
                self.assertIn(kind, kinds)
        self.assertEqual(kinds.count("bus_silent"), 1)
        self.assertEqual(kinds.count("device_discovered"), 2)
        # Each flag of the sensor fault (RTemp_Err, Reg_Err, ...) is raised once and cleared once.
        flags = {kind: sorted(e["flag"] for e in self.events() if e["kind"] == kind)
                 for kind in ("loop_fault_raised", "loop_fault_cleared")}
        self.assertIn("Reg_Err", flags["loop_fault_raised"])
        self.assertEqual(flags["loop_fault_raised"], sorted(set(flags["loop_fault_raised"])))
        self.assertEqual(flags["loop_fault_raised"], flags["loop_fault_cleared"])
        now = local_literal(time.time()) + 1
        for event in self.events():
            self.assertTrue(started <= parse_box_time(event["time"]) <= now, event)
        seqs = [e["seq"] for e in self.events()]
        self.assertEqual(seqs, list(range(seqs[0], 0, -1)))

        # Acknowledged, the cleared alarms go; the user stays empty without login.
        waiting = self.alarms()
        self.assertEqual(self.acknowledge("all")["acknowledged"], len(waiting))
        self.assertEqual(self.alarms(), {})
        self.assertEqual(call(self.server, "POST", "/api/v1/alarms/ops/acknowledge", "id=nothing/9", FORM)[0], 404)

        # A restart keeps the log and goes on numbering; it tells why it stopped.
        sim("sensor 1 1 on")
        self.wait_event("loop_fault_raised", "1", cloop="1", flag="RTemp_Err")
        last = self.server.get("/api/v1/events?limit=1")["last_seq"]
        self.server.restart()
        self.assertEqual(self.kinds(after=last)[:2], ["app_stopped", "app_started"])
        self.assertIn("loop_fault/1/1/RTemp_Err", self.alarms())
        # The fault still holds: not raised again after the restart.
        self.assertNotIn("loop_fault_raised", self.kinds(after=last))

        # SIGKILL loses at most the last second: what came before is there, and so
        # is the acknowledgement.
        self.acknowledge("loop_fault/1/1/RTemp_Err")
        self.server.set_device_timeout(ALIVE_TIMEOUT + 1)
        change = self.wait_event("settings_changed", after=last)
        time.sleep(1.5)
        self.server.terminate(signal.SIGKILL)
        self.server.start()
        self.assertEqual([e["seq"] for e in self.events(f"&after={change['seq'] - 1}")][-1], change["seq"])
        self.assertNotEqual(self.alarms()["loop_fault/1/1/RTemp_Err"]["acknowledged"], "")
        self.assertIn("app_started", self.kinds(after=change["seq"]))
        self.assertNotIn("app_stopped", self.kinds(after=change["seq"]))

        csv = call(self.server, "GET", "/api/v1/events?format=csv&limit=3")
        self.assertTrue(csv[1]["content-type"].startswith("text/csv"))
        self.assertEqual(csv[2].splitlines()[0], "seq,time,kind,device,cloop,flag,user,text")
        self.assertEqual(call(self.server, "GET", "/api/v1/events?limit=0")[0], 400)
        self.assertNotIn("events", [c["id"] for c in self.server.get("/api/v1")])


class LoginTest(SystemTest):
    def setUp(self):
        super().setUp()
        digest = os.path.join(self.work, "htdigest")
        write_htdigest(digest, PASSWORDS)
        self.server = make_server(self, server_options={"auth": {"file": digest, "full": "admin", "read": "guest"}})
        self.server.wait_serving = lambda: wait_until(lambda: self.status_of("GET", "/api") == 401,
                                                      "the server to ask for a login")
        self.server.start()
        self.nonce = None
        self.nc = 0

    def status_of(self, method, path):
        try:
            return call(self.server, method, path)[0]
        except OSError:
            return None

    def new_nonce(self):
        status, headers, _ = call(self.server, "GET", "/api")
        self.assertEqual(status, 401)
        self.nonce = headers["www-authenticate"].split('nonce="')[1].split('"')[0]
        self.nc = 0

    def as_user(self, user, method, path, body=None, extra=None):
        """(status, headers, body) of one request answered with the current nonce."""
        self.nc += 1
        nc = "%08x" % self.nc
        headers = {"Authorization": digest_authorization(user, PASSWORDS[user], method, path, self.nonce, nc)}
        headers.update(FORM if method == "POST" else {})
        headers.update(extra or {})
        return call(self.server, method, path, body, headers)

    def test_acknowledgements_name_the_user_and_need_the_full_role_and_the_boxs_own_page(self):
        sim = self.start_sim(["addr=3,loops=1"])
        self.new_nonce()
        wait_until(lambda: json.loads(self.as_user("guest", "GET", "/api/v1/events")[2])["events"] and
                   any(e["kind"] == "device_discovered" for e in
                       json.loads(self.as_user("guest", "GET", "/api/v1/events")[2])["events"]),
                   "the device's discovery")
        sim("error 3 5")
        wait_until(lambda: "error_new/3" in self.as_user("guest", "GET", "/api/v1/alarms")[2], "the error alarm")

        ack = "/api/v1/alarms/ops/acknowledge"
        self.assertEqual(self.as_user("guest", "POST", ack, "id=all")[0], 403)
        self.assertEqual(self.as_user("admin", "POST", ack, "id=all", {"Sec-Fetch-Site": "cross-site"})[0], 403)
        self.assertEqual(self.as_user("admin", "POST", ack, "id=all", {"Origin": "http://evil.example"})[0], 403)
        alarms = json.loads(self.as_user("guest", "GET", "/api/v1/alarms")[2])["alarms"]
        self.assertEqual([a["acknowledged"] for a in alarms], [""])
        status, _, body = self.as_user("admin", "POST", ack, "id=error_new/3",
                                       {"Sec-Fetch-Site": "same-origin"})
        self.assertEqual((status, json.loads(body)), (200, {"acknowledged": 1}))
        alarm = json.loads(self.as_user("guest", "GET", "/api/v1/alarms")[2])["alarms"][0]
        self.assertEqual(alarm["user"], "admin")
        self.assertNotEqual(alarm["acknowledged"], "")

        # A settings change carries its user.
        status, _, _ = self.as_user("admin", "POST", "/api/v1/devicemanager/props",
                                    f"device_connection_timeout_in_seconds={ALIVE_TIMEOUT}")
        self.assertEqual(status, 200)
        events = json.loads(self.as_user("guest", "GET", "/api/v1/events")[2])["events"]
        changed = [e for e in events if e["kind"] == "settings_changed"]
        self.assertEqual(changed[0]["user"], "admin")
        self.assertEqual([e["user"] for e in events if e["kind"] == "device_saved"][0], "admin")

        # The session: who, with which rights; logging out retires the nonce for good.
        for user, access in (("guest", "read"), ("admin", "full")):
            with self.subTest(user=user):
                status, _, body = self.as_user(user, "GET", "/api/v1/session")
                self.assertEqual((status, json.loads(body)), (200, {"login": True, "user": user, "access": access}))
        status, _, body = self.as_user("guest", "POST", "/api/v1/session/ops/logout", "")
        self.assertEqual((status, json.loads(body)), (200, {}))
        status, headers, _ = self.as_user("guest", "GET", "/api/v1/session")
        self.assertEqual(status, 401)
        self.assertNotIn("stale", headers["www-authenticate"])
        self.new_nonce()
        self.assertEqual(self.as_user("guest", "GET", "/api/v1/session")[0], 200)


if __name__ == "__main__":
    unittest.main()
