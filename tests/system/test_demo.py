"""scripts/demo.sh from start to stop, as a user runs it: the browser
application and the API on this machine's loopback, simulated devices, values
in carbon-cache, the board's commands caught by the sandbox, and nothing left
running after Ctrl-C or "demo.sh --stop".

Runs on this machine as root (the demo makes its own sandbox). Environment:
OSTREL_SOURCE_DIR (the checkout) and OSTREL_BUILD_DIR (a build with
ostrelserver and ostrel-devsim); web/dist must be built.
"""

import json
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request

HANG_GUARD = float(os.environ.get("OSTREL_HANG_GUARD", "60"))
SOURCE_DIR = os.environ.get("OSTREL_SOURCE_DIR", "")
BUILD_DIR = os.environ.get("OSTREL_BUILD_DIR", "")
DEMO = os.path.join(SOURCE_DIR, "scripts", "demo.sh")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(probe, what, guard=HANG_GUARD):
    deadline = time.monotonic() + guard
    while True:
        result = probe()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError(f"gave up waiting for {what}")
        time.sleep(0.2)


def processes_mentioning(text):
    """Pids of processes whose command line mentions text."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if text.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


class Demo:
    """One run of demo.sh in a session of its own (so Ctrl-C can be sent to it
    as the terminal would: to the whole foreground group)."""

    def __init__(self, run_dir, port, extra=()):
        self.run_dir = run_dir
        self.port = port
        args = [DEMO, "--no-build", "--build-dir", BUILD_DIR, "--runtime-dir", run_dir, "--port", str(port)]
        self.proc = subprocess.Popen(args + list(extra), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     start_new_session=True, env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        self.output = []
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.output.append(line.rstrip("\n"))
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def wait_line(self, text):
        deadline = time.monotonic() + 3 * HANG_GUARD  # start-up includes the sandbox and two programs
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError(f"demo did not print {text!r}; output: {self.output}")
            if line is None:
                raise AssertionError(f"demo ended before printing {text!r}; output: {self.output}")
            if text in line:
                return line

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def get(self, path):
        with urllib.request.urlopen(self.url(path), timeout=HANG_GUARD) as response:
            return response.read()

    def get_json(self, path):
        return json.loads(self.get(path))

    def wait_exit(self):
        return self.proc.wait(timeout=2 * HANG_GUARD)

    def kill(self):
        """Cleanup: whatever state the run is in, nothing of it stays."""
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=2 * HANG_GUARD)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        for pid in processes_mentioning(self.run_dir):
            os.kill(pid, signal.SIGKILL)


class DemoTest(unittest.TestCase):
    def setUp(self):
        self.assertEqual(os.geteuid(), 0, "the demo's sandbox needs root (CTest label sandbox)")
        for path in (os.path.join(BUILD_DIR, "bin", "ostrelserver"), os.path.join(BUILD_DIR, "bin", "ostrel-devsim"),
                     os.path.join(SOURCE_DIR, "web", "dist", "index.html")):
            self.assertTrue(os.path.exists(path), f"{path} is missing (build it; web/dist: scripts/build-web.sh)")
        self.run_dir = tempfile.mkdtemp(prefix="ostrel-demo.", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.run_dir, True)

    def start(self, extra=()):
        demo = Demo(self.run_dir, free_port(), extra)
        self.addCleanup(demo.kill)
        demo.wait_line("Press Ctrl-C to stop everything.")
        return demo

    def assert_all_gone(self, demo, pids):
        for pid in pids:
            self.assertFalse(os.path.exists(f"/proc/{pid}"), f"process {pid} still runs")
        self.assertEqual(processes_mentioning(self.run_dir), [])
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", demo.port), timeout=5).close()
        self.assertFalse(os.path.exists(os.path.join(self.run_dir, "demo.pid")))

    def test_runs_everything_and_stops_on_ctrl_c_and_on_stop(self):
        demo = self.start(["--", "--device", "addr=1,loops=2", "--alive-period", "1000"])
        text = "\n".join(demo.output)
        self.assertIn(f"http://localhost:{demo.port}/", text)
        server_pid = int(open(os.path.join(self.run_dir, "server.pid")).read())
        sim_pid = int(re.search(r"ostrel-devsim pid (\d+)", text).group(1))

        # The browser application and the API, from this machine's loopback.
        with open(os.path.join(SOURCE_DIR, "web", "dist", "index.html"), "rb") as f:
            self.assertEqual(demo.get("/"), f.read())
        wait_until(lambda: "1" in {d["id"] for d in demo.get_json("/api/v1/devicemanager/devices")},
                   "the simulated device to be discovered")
        self.assertEqual(demo.get_json("/api/v1/devicemanager/ops/save_devices"), [])

        # A reboot from the browser reaches the sandbox's stand-in, not this machine.
        self.assertEqual(demo.get_json("/api/v1/system/ops/reboot"), [])
        calls = os.path.join(self.run_dir, "sandbox", "calls.log")
        wait_until(lambda: "reboot" in open(calls).read().split("\n"), "the recorded reboot")

        # The simulator's control socket, as printed.
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as ctl:
            ctl.settimeout(HANG_GUARD)
            ctl.connect(os.path.join(self.run_dir, "devsim.sock"))
            ctl.sendall(b"status 1\n")
            self.assertTrue(ctl.recv(4096).startswith(b"device 1 online"))

        # The connected loops' values reach carbon-cache inside the sandbox.
        wait_until(lambda: os.path.exists(os.path.join(self.run_dir, "carbon", "storage", "whisper", "1", "0",
                                                       "RTemp.wsp")), "values in carbon-cache", guard=150)

        # Ctrl-C in the terminal: SIGINT to the whole foreground group.
        os.killpg(demo.proc.pid, signal.SIGINT)
        self.assertEqual(demo.wait_exit(), 0, demo.output)
        self.assertIn("demo: stopped; everything it wrote is in " + self.run_dir, demo.output)
        self.assert_all_gone(demo, [server_pid, sim_pid])
        with open(os.path.join(self.run_dir, "log", "server.out")) as f:
            self.assertIn("main: Application exit requested.", f.read())

        # Again on the same directory: the saved device is back; "--stop" ends it.
        demo = self.start()
        server_pid = int(open(os.path.join(self.run_dir, "server.pid")).read())
        self.assertIn("1", {d["id"] for d in demo.get_json("/api/v1/devicemanager/devices")})
        stop = subprocess.run([DEMO, "--stop", "--runtime-dir", self.run_dir], capture_output=True, text=True,
                              timeout=2 * HANG_GUARD)
        self.assertEqual((stop.returncode, stop.stdout.strip()), (0, "demo: stopped"), stop.stderr)
        self.assertEqual(demo.wait_exit(), 0, demo.output)
        self.assert_all_gone(demo, [server_pid])


if __name__ == "__main__":
    unittest.main()
