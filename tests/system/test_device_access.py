"""A device's live values and its raw message operation, through the server.

Runs inside the board sandbox (see systest.py).
"""

import json
import threading
import time
import unittest

from systest import (HANG_GUARD, ID_TYPE_PDO, QUICK_INFO, SystemTest, fields, is_message, local_literal,
                     parse_box_time, quick_info_fields, wait_until)

SEND_MESSAGE = "/api/v1/devicemanager/devices/{}/ops/send_message"


class LiveValuesTest(SystemTest):
    def test_control_loop_shows_the_latest_quick_info(self):
        server = self.start_server()
        server.require_devicemanager()
        bus = self.open_bus()
        sim = self.start_sim(["addr=1,loops=2"])
        server.wait_state(1, "NEW")  # a new device is polled like a connected one

        def quick_info(loop):
            return lambda f: is_message(f, 1, ID_TYPE_PDO, QUICK_INFO, loop)

        def check_loop_follows(loop, change, expect):
            """After change on the device, the loop's GET shows the first quick-info
            response that carries the change (or, had the server been slow, the
            one of the next poll), stamped with the time it arrived."""
            mark = bus.mark()
            sim(change)
            index, _, _ = bus.wait(lambda f: quick_info(loop)(f) and expect(quick_info_fields(f.data)), since=mark,
                                   what=f"quick-info response of loop {loop} after '{change}'")

            def shown():
                got = server.get(f"/api/v1/devicemanager/devices/1/cloops/{loop}")
                frames = bus.since(index, quick_info(loop))
                same = [(n, when) for n, (_, when, f) in enumerate(frames)
                        if quick_info_fields(f.data) == {k: got.get(k) for k in quick_info_fields(f.data)}]
                return (got, same) if same else None
            got, same = wait_until(shown, f"loop {loop} to show the response after '{change}'")
            self.assertLessEqual(same[0][0], 1, "the loop skipped a poll")
            stamp = parse_box_time(got["timestamp"])
            self.assertTrue(any(abs(stamp - local_literal(when)) <= 1 for _, when in same),
                            f"timestamp {got['timestamp']} is none of the responses' arrival times")
            return got

        got = check_loop_follows(0, "setpoint 1 0 55.5", lambda q: q["SollTemp"] == "55.5")
        self.assertEqual((got["HG_Exist"], got["DTemp_Exist"], got["DV_Exist"]), ("1", "1", "1"))
        got = check_loop_follows(1, "sensor 1 1 on", lambda q: q["RTemp_Err"] == "1")
        self.assertEqual((got["DTemp_Exist"], got["DV_Exist"]), ("0", "0"))

        # The server polls both loops.
        requests = bus.since(0, lambda f: is_message(f, 1, ID_TYPE_PDO, QUICK_INFO, request=True))
        self.assertEqual({fields(f)["loop"] for _, _, f in requests}, {0, 1})


class SendMessageTest(SystemTest):
    def setUp(self):
        super().setUp()
        self.server = self.start_server()
        self.server.require_devicemanager()
        self.bus = self.open_bus()
        self.sim = self.start_sim(["addr=1,loops=2", "addr=2,loops=1"])
        self.server.wait_state(1, "NEW")
        self.server.wait_state(2, "NEW")

    def test_round_trips(self):
        # (what, device, id type, loop, identifier, request payload, id type text, answer payload)
        cases = [
            ("serial number", 1, 4, 0, 0x10, "", "process data object", "A1860100"),  # 100001
            ("set point written, lower-case digits", 1, 4, 1, 0x20, "c701", "process data object", "C701"),
            ("object of a missing loop", 2, 4, 3, 0x20, "", "process data object", ""),
            ("error memory, no entry", 2, 3, 0, 0, "", "error", "0000"),
            ("busy", 1, 1, 0, 5, "", "busy", ""),
            ("extended communication", 1, 2, 2, 300, "0102", "extended communication", ""),
            ("list", 2, 5, 0, 16382, "", "list (process data object)", ""),
            ("clear text", 1, 7, 3, 0x123, "41", "clear text", ""),
        ]
        for what, addr, id_type, loop, obj, payload, type_text, answer in cases:
            with self.subTest(what):
                mark = self.bus.mark()
                got = self.server.send_message(addr, id_type, loop, obj, payload)
                self.assertEqual(got, {"id_type": type_text, "control_loop": str(loop), "id": str(obj),
                                       "direction": "RESPONSE", "device_id": str(addr), "payload": answer,
                                       "payload_length": str(len(answer) // 2)})
                _, _, sent = self.bus.wait(lambda f: is_message(f, addr, id_type, obj, loop, request=True),
                                           since=mark, what="the request")
                self.assertEqual(sent.data, bytes.fromhex(payload))

        # The written set point reaches the loop's live values with the next poll.
        self.bus.wait(lambda f: is_message(f, 1, ID_TYPE_PDO, QUICK_INFO, 1) and
                      quick_info_fields(f.data)["SollTemp"] == "45.5", what="the new set point in a quick info")
        self.assertEqual(self.sim.status(1)["loops"][1]["set"], "45.5")

    def test_quick_info_comes_from_the_cache(self):
        def cached():
            got = self.server.send_message(1, 4, 1, QUICK_INFO)
            seen = [f.data.hex().upper() for _, _, f in
                    self.bus.since(0, lambda f: is_message(f, 1, ID_TYPE_PDO, QUICK_INFO, 1))]
            return got if got and got["payload"] in seen else None
        got = wait_until(cached, "send_message to answer a quick info that came on the bus")
        self.assertEqual((got["id_type"], got["id"], got["control_loop"], got["direction"], got["payload_length"]),
                         ("process data object", str(QUICK_INFO), "1", "RESPONSE", "8"))

        # A loop the device lacks: an empty result, and nothing asked on the bus.
        mark = self.bus.mark()
        self.assertEqual(self.server.send_message(2, 4, 3, QUICK_INFO), [])
        self.assertEqual(self.bus.since(mark, lambda f: is_message(f, 2, ID_TYPE_PDO, QUICK_INFO, 3, request=True)),
                         [])

    def test_bad_requests(self):
        base = {"id_type": "4", "control_loop": "0", "id": "16", "payload": "", "payload_length": "0"}
        cases = [
            ("odd number of digits", {"payload": "ABC", "payload_length": "2"}, 400),
            ("length differs", {"payload": "0102", "payload_length": "3"}, 400),
            ("nine bytes", {"payload": "00" * 9, "payload_length": "9"}, 400),
            ("not hexadecimal", {"payload": "zz", "payload_length": "1"}, 400),
            ("identifier 16383", {"id": "16383"}, 400),
            ("id type 8", {"id_type": "8"}, 400),
            ("loop 4", {"control_loop": "4"}, 400),
            ("identifier missing", {"id": None}, 500),
        ]
        for what, change, status in cases:
            with self.subTest(what):
                form = dict(base, **change)
                form = {k: v for k, v in form.items() if v is not None}
                self.assertEqual(self.server.request("POST", SEND_MESSAGE.format(1), form)[0], status)
        self.assertEqual(self.server.request("POST", SEND_MESSAGE.format(1), None)[0], 400)  # no form at all

    def test_late_answer_is_no_answer_and_answers_no_later_exchange(self):
        self.sim("late 2 6000")
        result = {}
        form = lambda loop: {"id_type": "4", "control_loop": str(loop), "id": "16", "payload": "",
                             "payload_length": "0"}
        exchange = threading.Thread(
            target=lambda: result.update(late=self.server.request("POST", SEND_MESSAGE.format(2), form(0))))
        mark = self.bus.mark()
        exchange.start()
        self.addCleanup(exchange.join, HANG_GUARD)
        self.bus.wait(lambda f: is_message(f, 2, 4, 0x10, 0, request=True), since=mark, what="the request to device 2")

        # While that exchange waits for its answer, other requests are served.
        self.assertIn("2", self.server.devices())
        self.server.get("/api/v1/devicemanager/devices/2/props")
        self.assertTrue(exchange.is_alive(), "the other requests waited for the exchange")

        exchange.join(HANG_GUARD)
        self.assertEqual(result.get("late"), (504, "Gateway Time-out"))

        # The next exchange waits while the first one's answer arrives: that answer
        # is not its own, and its own comes too late as well.
        status, body = self.server.request("POST", SEND_MESSAGE.format(2), form(1))
        self.assertEqual((status, body), (504, "Gateway Time-out"))
        self.bus.wait(lambda f: is_message(f, 2, 4, 0x10, 0), since=mark, what="the first late answer")

        # The answers that come too late spoil no later exchange.
        self.bus.wait(lambda f: is_message(f, 2, 4, 0x10, 1), since=mark, what="the second late answer")
        self.sim("late 2 off")
        self.assertEqual(self.server.send_message(2, 4, 0, 0x11)["id"], "17")
        got = self.server.send_message(2, 4, 1, 0x10)
        self.assertEqual((got["control_loop"], got["payload"]), ("1", "A2860100"))  # 100002


class WaitingForTheBusTest(SystemTest):
    """Retries and requests that wait in line for the bus, with devices that miss
    requests (drop) while they go on announcing themselves. The devices have no
    control loops and no errors, so the server asks them nothing of its own: every
    request they see is the test's."""

    BUSY_TEXT = "The field bus is busy; try again later."

    def setUp(self):
        super().setUp()
        self.server = self.start_server()
        self.server.require_devicemanager()
        self.bus = self.open_bus()
        self.sim = self.start_sim(["addr=9,loops=0", "addr=20,loops=0", "addr=21,loops=0", "addr=5,loops=0"])
        for addr in (9, 20, 21, 5):
            self.server.wait_state(addr, "NEW")

    @staticmethod
    def form(obj):
        return {"id_type": "4", "control_loop": "0", "id": str(obj), "payload": "", "payload_length": "0"}

    def ask(self, addr, obj):
        """(status, headers, body, seconds taken) of one send_message."""
        started = time.monotonic()
        status, headers, body = self.server.request_with_headers("POST", SEND_MESSAGE.format(addr), self.form(obj))
        return status, headers, body, time.monotonic() - started

    def ask_in_thread(self, addr, obj, results):
        thread = threading.Thread(target=lambda: results.update({addr: self.ask(addr, obj)}))
        thread.start()
        self.addCleanup(thread.join, HANG_GUARD)
        return thread

    def requests_to(self, addr, since):
        return self.bus.since(since, lambda f: is_message(f, addr, ID_TYPE_PDO, request=True))

    def answered(self):
        """Requests the simulator's devices have answered so far."""
        counters = dict(kv.split("=", 1) for kv in self.sim("stats")[0].split())
        return int(counters["answered"])

    def test_retry_after_a_missed_request_gets_its_answer_at_once(self):
        self.sim("drop 9 1")
        mark = self.bus.mark()
        status, _, body, _ = self.ask(9, 0x10)
        self.assertEqual((status, body), (504, "Gateway Time-out"))
        status, _, body, took = self.ask(9, 0x10)
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["payload"], "A9860100")  # serial number 100009
        self.assertLess(took, 1.0)
        self.assertEqual(len(self.requests_to(9, mark)), 2)

    def test_request_behind_an_unanswered_one_to_the_same_device_is_sent(self):
        self.sim("drop 9 1")
        results = {}
        mark = self.bus.mark()
        first = self.ask_in_thread(9, 0x10, results)
        self.bus.wait(lambda f: is_message(f, 9, ID_TYPE_PDO, 0x10, request=True), since=mark,
                      what="the first request to device 9")
        time.sleep(1)  # well inside the first exchange: the second waits in line
        status, _, body, _ = self.ask(9, 0x13)
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["id"], str(0x13))
        first.join(HANG_GUARD)
        self.assertEqual(results[9][:1], (504,))
        self.assertEqual([fields(f)["obj"] for _, _, f in self.requests_to(9, mark)], [0x10, 0x13])

    def test_request_that_never_gets_the_bus_is_busy_and_never_sent(self):
        """Two devices that miss every request, asked at 0 s and 1 s, hold the bus for
        5 s each; a request to a healthy device at 2 s waits in line until 7 s."""
        self.sim("drop 20 1000")
        self.sim("drop 21 1000")
        results = {}
        mark = self.bus.mark()
        silent = [self.ask_in_thread(20, 0x10, results)]
        self.bus.wait(lambda f: is_message(f, 20, ID_TYPE_PDO, 0x10, request=True), since=mark,
                      what="the request to device 20")
        time.sleep(1)
        silent.append(self.ask_in_thread(21, 0x10, results))
        time.sleep(1)
        answered_before = self.answered()
        status, headers, body, _ = self.ask(5, 0x10)
        for thread in silent:
            thread.join(HANG_GUARD)
        self.assertEqual((results[20][0], results[21][0]), (504, 504))
        self.assertIn(status, (200, 503), body)
        if status == 503:
            self.assertEqual(body, self.BUSY_TEXT)
            self.assertEqual(headers["Retry-After"], "5")
            # Not sent, nor later: device 5 never saw it, on the bus nor in its counters.
            time.sleep(1)
            self.assertEqual(self.requests_to(5, mark), [])
            self.assertEqual(self.answered(), answered_before)
        # 504 would mean it was sent and not answered: device 5 answers everything.
        status, _, body, _ = self.ask(5, 0x10)
        self.assertEqual(status, 200, body)


class QueuedExchangesTest(SystemTest):
    """Many requests to a device that never answers: device 0 is always listed and
    nothing on the bus answers for it."""

    FORM = {"id_type": "4", "control_loop": "0", "id": "16", "payload": "", "payload_length": "0"}
    REQUESTS = 50

    def setUp(self):
        super().setUp()
        self.server = self.start_server()
        self.server.require_devicemanager()
        self.bus = self.open_bus()
        self.start_sim(["addr=1,loops=1"])
        self.server.wait_state(1, "NEW")

    def flood_silent_device(self):
        """Starts the requests to device 0; returns their threads and {index: (status, body)}."""
        results = {}

        def one(i):
            try:
                results[i] = self.server.request("POST", SEND_MESSAGE.format(0), self.FORM)
            except OSError as e:  # the server went away while the request waited
                results[i] = (None, str(e))
        threads = [threading.Thread(target=one, args=(i,)) for i in range(self.REQUESTS)]
        mark = self.bus.mark()
        for t in threads:
            t.start()
            self.addCleanup(t.join, HANG_GUARD)
        self.bus.wait(lambda f: is_message(f, 0, 4, 0x10, 0, request=True), since=mark,
                      what="the first request to device 0")
        return threads, results

    def test_silent_device_holds_neither_the_api_nor_the_bus_for_long(self):
        threads, results = self.flood_silent_device()
        healthy = {}
        healthy_mark = self.bus.mark()
        other = threading.Thread(
            target=lambda: healthy.update(got=self.server.request("POST", SEND_MESSAGE.format(1), self.FORM)))
        other.start()
        self.assertIn("1", self.server.devices())  # the API answers while the requests wait
        for t in threads + [other]:
            t.join(HANG_GUARD)
            self.assertFalse(t.is_alive(), "a request is still waiting")
        # One exchange at a time: a request that went out waited for its answer in vain
        # (504); the others never got the bus (503) and were never sent.
        statuses = [status for status, _ in results.values()]
        self.assertLessEqual(set(statuses), {503, 504})
        asked = self.bus.since(0, lambda f: is_message(f, 0, 4, 0x10, 0, request=True))
        self.assertEqual(statuses.count(504), len(asked))
        status, body = healthy["got"]
        self.assertIn(status, (200, 503), body)
        if status == 200:
            self.assertEqual(json.loads(body)["payload"], "A1860100")  # 100001
        else:
            self.assertEqual(self.bus.since(healthy_mark, lambda f: is_message(f, 1, 4, 0x10, 0, request=True)), [])
        # The device that never answered was not asked once per waiting request.
        self.assertLess(len(asked), self.REQUESTS)

    def test_sigterm_ends_the_server_while_requests_wait(self):
        threads, results = self.flood_silent_device()
        started = time.monotonic()
        self.assertEqual(self.server.terminate(), 0)
        # Generous: before, every waiting request held the shutdown for its whole
        # timeout, one after the other.
        self.assertLess(time.monotonic() - started, HANG_GUARD / 2)
        for t in threads:
            t.join(HANG_GUARD)
        self.assertNotIn(200, {status for status, _ in results.values()})


if __name__ == "__main__":
    unittest.main()
