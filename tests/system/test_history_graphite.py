"""Graphite catch-up from the history: a value lost while carbon-cache was away
is sent again, with its original time stamp, once the server reaches it again;
read back with whisper.

Runs inside the board sandbox (see systest.py). The loops send Graphite a value
every 30 s, the first 30 s after the loop appeared; the outage is the first of
them, and a second device's first value, 10 s later, finds carbon back.
"""

import time
import unittest

from systest import CARBON_PORT, SystemTest, local_literal, parse_box_time, wait_until

LOOP = "/api/v1/devicemanager/devices/1/cloops/{}"


class HistoryGraphiteTest(SystemTest):
    def test_values_lost_while_graphite_was_away_are_sent_from_the_history(self):
        # Graphite is away when device 1's loop sends its first value; device 2's first,
        # once carbon is back, connects, and the history sends device 1's lost value.
        server = self.start_server(carbon_port=CARBON_PORT,
                                   history_options={"flush": {"seconds": "1"}, "catchup": {"interval_ms": "20"}})
        server.require_devicemanager()
        self.start_sim(["addr=1,loops=1"])
        server.wait_state(1, "NEW")
        time.sleep(10)
        self.start_sim(["addr=2,loops=1"], name="devsim2")
        server.wait_state(2, "NEW")
        server.save_devices()  # only a connected device's loops send values
        wait_until(lambda: "Send: Failed to connect to 127.0.0.1:%d" % CARBON_PORT in server.log_text(),
                   "a value lost while carbon is away")
        back = local_literal(time.time())  # the server's stamps: its local time taken literally
        carbon = self.start_carbon()

        # A slot that begins before carbon was back holds a value stamped before its
        # loop's next one (30 s after the lost one): only the history can have sent it.
        def caught_up():
            return [p for p in carbon.points("1.0.RTemp", back - 600) if p[0] < back]
        # Carbon may come up after device 2 sent too: then device 1's next value connects.
        points = wait_until(caught_up, "device 1's lost value in carbon", interval=0.5, guard=150)
        history = {parse_box_time(p["time"]): p for p in
                   server.get(LOOP.format(0) + "/history?from=%d" % (int(time.time()) - 600))["points"]}
        for slot, value in points:
            with self.subTest(slot=slot):
                # Filed under its original stamp, with the value the loop reported then.
                self.assertIn(value, [p["RTemp"] for t, p in history.items() if slot <= t < slot + 10])



if __name__ == "__main__":
    unittest.main()
