"""Short runs of the benchmark programs, so that a change that breaks one shows
here and not in the next benchmark run. Each program checks its own result;
this test checks that it ran and what it says it found.

    test_bench_programs.py <directory of the programs> <logging configuration>

Figures (speed, instructions) are the benchmark's business, not this test's.
Timeouts here only guard against hangs.
"""

import os
import socket
import subprocess
import sys
import tempfile
import unittest

BIN = sys.argv.pop(1)
LOGCONF = sys.argv.pop(1)
HANG_GUARD = 60


def keyvalues(text):
    return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class BenchPrograms(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="ostrel-bench-test-")
        self.addCleanup(self.dir.cleanup)
        self.env = dict(os.environ, OSTREL_LOG_DIR=os.path.join(self.dir.name, "log"))

    def run_program(self, name, *args):
        out = os.path.join(self.dir.name, name + ".out")
        done = subprocess.run([os.path.join(BIN, name), *args, "--out", out], env=self.env, cwd=self.dir.name,
                              capture_output=True, text=True, timeout=HANG_GUARD)
        self.assertEqual(0, done.returncode, done.stderr)
        with open(out) as f:
            return keyvalues(f.read())

    def test_ingest_routes_every_frame_to_its_loop(self):
        r = self.run_program("ostrel-bench-ingest", "--logconf", LOGCONF, "--errlist-dir",
                             os.path.join(self.dir.name, "errlist"), "--frames", "3000", "--devices", "5",
                             "--alive-every", "3")
        self.assertEqual("20", r["loops"])  # address 0, always listed, has none of them
        self.assertEqual("0", r["loops_mismatched"])

    def test_ingest_with_the_event_log_logs_the_faults_coming_and_going(self):
        events = os.path.join(self.dir.name, "events")
        r = self.run_program("ostrel-bench-ingest", "--logconf", LOGCONF, "--errlist-dir",
                             os.path.join(self.dir.name, "errlist"), "--frames", "3000", "--devices", "5",
                             "--events-dir", events, "--fault-every", "4")
        self.assertEqual("0", r["loops_mismatched"])
        # 5 discovered, then each of the 20 loops' fault set and cleared at least once.
        self.assertGreaterEqual(int(r["events"]), 5 + 2 * 20)
        with open(os.path.join(events, "events.jsonl")) as f:
            self.assertEqual(int(r["events"]), len(f.read().splitlines()))

    def test_rest_answers_every_request_it_measures(self):
        poll = "/api/v1/devicemanager/devices?cloops=1"
        for path, extra in ((poll, ()), ("/api/v1/devicemanager/devices/5/cloops/0", ()), ("/metrics", ()),
                            ("/api/v1/devicemanager/devices/5/errlist", ("--errors", "16")),
                            (poll, ("--changing", "1", "--accept-encoding", "gzip, deflate, br"))):
            with self.subTest(path=path, extra=extra):
                r = self.run_program("ostrel-bench-rest", "--logconf", LOGCONF, "--errlist-dir",
                                     os.path.join(self.dir.name, "errlist"), "--path", path, "--requests", "3",
                                     "--devices", "5", "--port", str(free_port()), *extra)
                self.assertEqual("0", r["failed"])

    def test_rest_takes_a_port_of_the_systems_choice(self):
        r = self.run_program("ostrel-bench-rest", "--logconf", LOGCONF, "--errlist-dir",
                             os.path.join(self.dir.name, "errlist"), "--requests", "1", "--devices", "5")
        self.assertEqual("0", r["failed"])
        self.assertGreater(int(r["port"]), 0)

    def test_flood_reaches_a_counting_receiver(self):
        flood = os.path.join(BIN, "ostrel-bench-flood")
        bus = os.path.join(self.dir.name, "bus")
        os.mkdir(bus)
        sink = subprocess.Popen([flood, "--bus-dir", bus, "--sink", "sink", "--seconds", "6"],
                                stdout=subprocess.PIPE, text=True)
        self.addCleanup(sink.kill)
        self.assertTrue(sink.stdout.readline().startswith("listening="))
        # A receiver that a loaded machine does not schedule for 50 ms would lose frames
        # at the bus's own wait; here every frame must arrive.
        done = subprocess.run([flood, "--bus-dir", bus, "--prefix", "sink", "--rate", "2000", "--seconds", "0.5",
                               "--wait-ms", "2000"],
                              capture_output=True, text=True, timeout=HANG_GUARD)
        self.assertEqual(0, done.returncode, done.stderr)
        sent = keyvalues(done.stdout)
        received = keyvalues(sink.communicate(timeout=HANG_GUARD)[0])
        self.assertEqual("0", sent["lost"])
        self.assertGreater(int(sent["delivered"]), 0)
        self.assertEqual(sent["delivered"], received["received"])

    def test_option_faults_end_with_the_usage(self):
        for args, fault in ((["--frames", "-1"], "bad value for --frames"),
                            (["--bogus", "1"], "unknown option --bogus")):
            with self.subTest(args=args):
                done = subprocess.run([os.path.join(BIN, "ostrel-bench-ingest"), *args], capture_output=True,
                                      text=True, timeout=HANG_GUARD)
                self.assertEqual(2, done.returncode)
                self.assertIn(fault, done.stderr)
                self.assertIn("Usage: ostrel-bench-ingest", done.stderr)


if __name__ == "__main__":
    unittest.main()
