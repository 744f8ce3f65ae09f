"""A device's error memory as the server reads, keeps, resets and clears it.

Runs inside the board sandbox (see systest.py).
"""

import json
import os
import time
import unittest

from systest import ID_TYPE_ERROR, SystemTest, fields, is_message, local_literal, parse_box_time, wait_until

DEVICE = "/api/v1/devicemanager/devices/2"


class ErrorListTest(SystemTest):
    def test_error_memory_is_read_kept_reset_and_cleared(self):
        server = self.start_server()
        server.require_devicemanager()
        bus = self.open_bus()
        sim = self.start_sim(["addr=2,loops=2"])
        server.wait_state(2, "NEW")
        server.save_devices()  # a known device persists its list every 12th alive message
        errlist_file = os.path.join(server.errlist_dir, "2")

        def wait_entries(count):
            return wait_until(lambda: (lambda got: got if len(got) == count else None)(server.get(DEVICE + "/errlist")),
                              f"{count} entries in the error list")

        def error_requests(since):
            return [fields(f)["obj"] for _, _, f in bus.since(since, lambda f: is_message(f, 2, ID_TYPE_ERROR,
                                                                                          loop=0, request=True))]

        # The whole memory is read, newest entry first, up to the first id without an entry.
        mark = bus.mark()
        raised = time.time()
        for text, addr in ((101, 1), (102, 2), (103, 3)):
            sim(f"error 2 {text} {addr}")
        entries = wait_entries(3)
        self.assertEqual([(e["text-id"], e["addr"]) for e in entries], [("101", "1"), ("102", "2"), ("103", "3")])
        for e in entries:
            stamp = parse_box_time(e["date"])
            self.assertEqual(stamp % 5, 0, e)  # the device's clock has 5-second steps
            self.assertTrue(local_literal(raised) - 5 <= stamp <= local_literal(time.time()), e)
        bus.wait(lambda f: is_message(f, 2, ID_TYPE_ERROR, 3, 0), since=mark, what="the answer for id 3")
        self.assertEqual(error_requests(mark), [0, 1, 2, 3])
        self.assertEqual(server.get(DEVICE + "/props")["err-state"], "1")
        self.assertEqual(server.device(2)["err-state"], "1")

        # Kept in the device's file, which outlives a restart; so does the error state
        # while the device still reports its error.
        def persisted():
            try:
                with open(errlist_file) as f:
                    return json.load(f)
            except (OSError, ValueError):
                return None
        stored = wait_until(lambda: (lambda s: s if s and len(s) == 3 else None)(persisted()),
                            "the error list file with 3 entries")
        self.assertEqual([(s["text-id"], s["addr"]) for s in stored], [("101", "1"), ("102", "2"), ("103", "3")])
        self.assertEqual([set(s) for s in stored], [{"date", "text-id", "addr"}] * 3)
        self.assertRegex(stored[0]["date"], r"^\d{8}T\d{6}$")

        # Only a fresh start walks past id 0 again (the old server had seen the latest index).
        mark = bus.mark()
        server.restart()
        self.assertEqual(server.get(DEVICE + "/errlist"), entries)
        # The device still shows its error flag: the memory is read again, adding nothing.
        bus.wait(lambda f: is_message(f, 2, ID_TYPE_ERROR, 3, 0), since=mark, what="the memory read again")
        self.assertEqual(server.get(DEVICE + "/errlist"), entries)
        self.assertEqual(server.get(DEVICE + "/props")["err-state"], "1")

        # A new error sets the state; a reset clears it, keeps the entries and
        # switches the device's error LED off.
        sim("error 2 104 4")
        entries = wait_entries(4)
        self.assertEqual(server.get(DEVICE + "/props")["err-state"], "1")
        mark = bus.mark()
        self.assertEqual(server.get(DEVICE + "/ops/errlist_reset"), [])
        bus.wait(lambda f: is_message(f, 2, ID_TYPE_ERROR, 0, 1, request=True), since=mark,
                 what="the request that switches the error LED off")
        self.assertEqual(server.get(DEVICE + "/props")["err-state"], "0")
        self.assertEqual(server.get(DEVICE + "/errlist"), entries)
        wait_until(lambda: sim.status(2)["errflag"] == "0", "the device's error flag to clear")
        # An acknowledged error stays acknowledged across a restart.
        server.restart()
        server.wait_state(2, "CONNECTED")
        self.assertEqual(server.get(DEVICE + "/props")["err-state"], "0")

        # Clearing empties the list and deletes its file.
        self.assertEqual(server.get(DEVICE + "/ops/errlist_clear"), [])
        self.assertEqual(server.get(DEVICE + "/errlist"), [])
        self.assertEqual(server.get(DEVICE + "/props")["err-state"], "0")
        self.assertFalse(os.path.exists(errlist_file))

    def test_entries_of_a_device_clock_days_off_keep_their_year(self):
        """The device's time stamps have no year: one two days ahead of the box's clock
        or two days behind belongs to the year of that day, across a turn of the year too."""
        server = self.start_server()
        server.require_devicemanager()
        sim = self.start_sim(["addr=3,loops=0"])
        server.wait_state(3, "NEW")
        now = time.time()
        expected = set()
        for days, text in ((2, 202), (-2, 198)):
            t = time.localtime(now + days * 86400)
            second = min(t.tm_sec, 59)
            sim(f"error 3 {text} 1 {t.tm_mon:02d}-{t.tm_mday:02d}T{t.tm_hour:02d}:{t.tm_min:02d}:{second:02d}")
            expected.add((str(text), f"{t.tm_year:04d}-{t.tm_mon:02d}-{t.tm_mday:02d} "
                                     f"{t.tm_hour:02d}:{t.tm_min:02d}:{second // 5 * 5:02d}"))
        entries = wait_until(
            lambda: (lambda got: got if len(got) == 2 else None)(server.get("/api/v1/devicemanager/devices/3/errlist")),
            "2 entries in the error list")
        self.assertEqual({(e["text-id"], e["date"].split(".")[0]) for e in entries}, expected)


if __name__ == "__main__":
    unittest.main()
