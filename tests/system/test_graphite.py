"""Control-loop values stored by a real carbon-cache, read back with whisper.

Runs inside the board sandbox (see systest.py). The server runs three hours
west of UTC: it stamps each value with the box's local time taken literally as
seconds since 1970, so the stored points lie three hours behind the true time
(points in the future would be refused by whisper).
"""

import time
import unittest

from systest import CARBON_PORT, SystemTest, parse_box_time, wait_until

OFFSET = 3 * 3600


def sent_names(values):
    """Names of the values a connected loop sends for one quick info, by its flags."""
    plausible = lambda key: -50.0 < float(values[key]) < 100.0
    names = []
    for temp in ("RTemp", "DTemp"):
        if values[f"{temp}_Exist"] == "1" and values[f"{temp}_Err"] == "0" and plausible(temp):
            names.append(temp)
    for output in ("SV", "DV", "HG"):
        if values[f"{output}_Exist"] == "1":
            names.append(f"{output}_Out")
    if values["HG_Exist"] == "1" and plausible("SollTemp"):
        names.append("SollTemp")
    return names


class GraphiteTest(SystemTest):
    def test_loop_values_are_stored_with_the_box_time(self):
        carbon = self.start_carbon()
        server = self.start_server(carbon_port=CARBON_PORT, env={"TZ": "BOX+3"})
        server.require_devicemanager()
        sim = self.start_sim(["addr=1,loops=2"])
        sim("sensor 1 1 on")  # loop 1 reports its temperature as faulty: not sent
        server.wait_state(1, "NEW")
        server.save_devices()  # only a connected device's loops send values
        since = int(time.time()) - OFFSET - 600

        # Every state of the loops' caches, by the second it was received.
        seen = {0: {}, 1: {}}

        def follow():
            for loop in seen:
                got = server.get(f"/api/v1/devicemanager/devices/1/cloops/{loop}")
                if got["timestamp"] != "not-a-date-time":
                    seen[loop][parse_box_time(got["timestamp"])] = got

        def stored(loop):
            return {name: carbon.points(f"1.{loop}.{name}", since)
                    for name in ("RTemp", "DTemp", "SV_Out", "DV_Out", "HG_Out", "SollTemp")}

        def first_values_stored():
            follow()
            points = stored(0)
            return points["RTemp"] and stored(1)["HG_Out"]
        # The first values leave more than 30 seconds after the loop appeared.
        wait_until(first_values_stored, "values of both loops in carbon", guard=150, interval=0.5)
        follow()

        for loop in seen:
            with self.subTest(loop=loop):
                points = stored(loop)
                first_slot = min(p[0][0] for p in points.values() if p)
                # The quick info that was sent: the cache state of that 10-second slot.
                candidates = [v for t, v in seen[loop].items() if first_slot <= t < first_slot + 10]
                self.assertTrue(candidates, f"no observed quick info in the slot of {first_slot}")
                expected = sent_names(candidates[0])
                wait_until(lambda: all(stored(loop)[name] for name in expected), f"all values of loop {loop}")
                points = stored(loop)
                self.assertEqual(sorted(name for name, p in points.items() if p), sorted(expected))
                for name in expected:
                    for slot, value in points[name]:
                        matches = [v for t, v in seen[loop].items()
                                   if slot <= t < slot + 10 and float(v[name]) == value]
                        self.assertTrue(matches, f"1.{loop}.{name} = {value} at {slot}: no such quick info")
                    # Local time taken literally: three hours behind the true time.
                    self.assertLess(abs(points[name][-1][0] - (time.time() - OFFSET)), 300)

        self.assertEqual(sorted(sent_names(next(iter(seen[0].values())))),
                         sorted(["RTemp", "DTemp", "SV_Out", "DV_Out", "HG_Out", "SollTemp"]))
        self.assertNotIn("RTemp", sent_names(next(iter(seen[1].values()))))


if __name__ == "__main__":
    unittest.main()
