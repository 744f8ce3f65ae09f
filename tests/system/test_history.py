"""The loops' history on the box: recorded as the loops report, kept across a
SIGKILL, a damaged store set aside while the box serves.

Runs inside the board sandbox (see systest.py). The history is flushed every
second here, so that the test can see a value on disk before it kills the server.
"""

import glob
import os
import signal
import sqlite3
import unittest

from systest import SystemTest, parse_box_time, wait_until

LOOP = "/api/v1/devicemanager/devices/1/cloops/{}"
FIELDS = ("RTemp", "DTemp", "SollTemp", "SV_Out", "DV_Out", "HG_Out")
EXISTS = {"RTemp": "RTemp_Exist", "DTemp": "DTemp_Exist", "SV_Out": "SV_Exist", "DV_Out": "DV_Exist",
          "HG_Out": "HG_Exist"}
FAULTS = ("RTemp_Err", "DTemp_Err", "Reg_Err", "RTemp_Info", "DTemp_Info", "Reg_Info")
QINFO_FAULTS = ("DV_Err", "HG_Err", "SV_Err", "DV_Info", "HG_Info", "SV_Info")


def expected_point(values):
    """The history point of a loop's GET answer: its numbers, null without the sensor or output."""
    point = {name: (float(values[name]) if values.get(EXISTS.get(name), "1") == "1" else None) for name in FIELDS}
    faults = {f for f in FAULTS if values[f] == "1"} | {f for f in QINFO_FAULTS if values["QInfo"][f] == "1"}
    return point, faults


def stored_seconds(path, device, loop):
    """Times of the samples of one loop committed to the store file (read beside the server)."""
    if not os.path.exists(path):
        return set()
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        rows = db.execute("SELECT minute, samples FROM raw WHERE loop = ?", (device * 4 + loop,)).fetchall()
    except sqlite3.Error:
        return set()
    finally:
        db.close()
    return {minute * 60 + blob[i] for minute, blob in rows for i in range(0, len(blob), 9)}


class HistoryTest(SystemTest):
    def test_history_is_recorded_kept_and_replaced_when_damaged(self):
        server = self.start_server(history_options={"flush": {"seconds": "1"}})
        server.require_devicemanager()
        sim = self.start_sim(["addr=1,loops=2"])
        server.wait_state(1, "NEW")
        server.save_devices()  # stored, so that it is there after the restart

        seen = {0: {}, 1: {}}  # loop -> second -> GET answer

        def follow():
            for loop in seen:
                got = server.get(LOOP.format(loop))
                if got["timestamp"] != "not-a-date-time":
                    seen[loop][parse_box_time(got["timestamp"])] = got
            return len(seen[0]) >= 4 and len(seen[1]) >= 4
        wait_until(follow, "four polled values of each loop", interval=0.5)

        def check_history(what):
            for loop in seen:
                with self.subTest(what=what, loop=loop):
                    history = server.get(LOOP.format(loop) + "/history")
                    self.assertEqual(history["resolution_s"], 5)
                    self.assertEqual((history["device"], history["cloop"]), ("1", str(loop)))
                    points = {parse_box_time(p["time"]): p for p in history["points"]}
                    for second, values in seen[loop].items():
                        self.assertIn(second, points, f"no point at {second}")
                        point, faults = expected_point(values)
                        self.assertEqual({k: points[second][k] for k in FIELDS}, point)
                        self.assertEqual(set(points[second]["faults"]), faults)
        check_history("as reported")

        status, headers, body = server.request_with_headers("GET", LOOP.format(0) + "/history?format=csv")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "text/csv; charset=UTF-8")
        self.assertEqual(headers["Content-Disposition"], 'attachment; filename="device1-cloop0-history.csv"')
        lines = body.splitlines()
        self.assertEqual(lines[0], "time,cloop,RTemp,DTemp,SollTemp,SV_Out,DV_Out,HG_Out,faults")
        self.assertGreaterEqual(len(lines) - 1, len(seen[0]))
        self.assertEqual(server.request("GET", LOOP.format(0) + "/history?from=yesterday")[0], 400)
        self.assertEqual(server.request("GET", LOOP.format(3) + "/history")[0], 404)
        device = server.get("/api/v1/devicemanager/devices/1/history")
        self.assertEqual([c["cloop"] for c in device["cloops"]], ["0", "1"])

        # Killed once the newest values are on disk: all of them are there afterwards,
        # and the device, silent now, shows its last values from the history.
        newest = {loop: max(seen[loop]) for loop in seen}
        wait_until(lambda: all(newest[loop] in stored_seconds(server.history_file, 1, loop) for loop in seen),
                   "the newest values in the store file", interval=0.2)
        sim.stop()
        server.terminate(signal.SIGKILL)
        server.start()
        check_history("after SIGKILL")
        entry = {d["id"]: d for d in server.get("/api/v1/devicemanager/devices?cloops=1")}["1"]
        self.assertEqual(entry["num-control-loops"], "2")
        self.assertEqual([parse_box_time(c["timestamp"]) for c in entry["cloops"]], [newest[0], newest[1]])
        last = server.get(LOOP.format(0))
        self.assertEqual(expected_point(last), expected_point(seen[0][newest[0]]))

        # A store that is not a database any more: set aside, logged, a new one begun.
        self.assertEqual(server.terminate(), 0)
        for leftover in glob.glob(server.history_file + "-*"):
            os.remove(leftover)
        with open(server.history_file, "wb") as f:
            f.write(b"\x00garbage, not a database\n" * 400)
        server.start()
        self.assertIn(f"HistoryStore: The history '{server.history_file}' is damaged", server.log_text())
        self.assertEqual(len(glob.glob(server.history_file + ".damaged-*")), 1)
        self.assertEqual(server.get("/api/v1/devicemanager/devices/1/history")["cloops"], [])
        self.assertEqual(server.request("GET", LOOP.format(0))[0], 404)


if __name__ == "__main__":
    unittest.main()
