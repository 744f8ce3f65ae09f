"""The ostrelserver process: usage, serving, signals and the restart loop.

Runs the real binary. It must run inside tools/sandbox/run-in-sandbox.sh: the
server's start-up activates pending network files under /etc/network and
creates /etc/network/interfaces.d, which must not happen on this machine.

Environment: OSTREL_SERVER (the binary), OSTREL_SOURCE_DIR (the checkout).
"""

import json
import os
import queue
import select
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

SERVER = os.environ.get("OSTREL_SERVER", "")
SOURCE_DIR = os.environ.get("OSTREL_SOURCE_DIR", "")
HANG_GUARD = 30  # seconds; only against hangs, never a speed requirement

USAGE_TEMPLATE = """
Usage: {program} OPTIONS

  --usage                     Print this usage
  --help                      Print this usage
  --config                    Specify the location of the config file
  --logconf                   Path to the configfile for logging
  --server.docroot            Specify the document root of the server
  --server.listen             Specify the listen port for the server
  --fieldbus.timeout          Specify the timeout for synchronous read in milliseconds
  --files.config.user.root    Specify the root directory for user config files
  --files.config.system.root  Specify the root directory for user config files
  --errlist.dir               Specify the directory for storing error lists
  --platform.canbus.0.emulation  Specify the directory of an emulated CAN bus (machines without SocketCAN)

"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ServerProcess:
    """One ostrelserver process whose stderr lines can be awaited in order."""

    def __init__(self, args, env=None):
        self.proc = subprocess.Popen(
            [SERVER] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env=env)
        self.lines = queue.Queue()
        self.stderr = []  # every line read so far, in order
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stderr:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def wait_line(self, predicate):
        """Consumes stderr lines up to the first that satisfies predicate."""
        deadline = time.monotonic() + HANG_GUARD
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError(f"no such line; stderr so far: {self.stderr}")
            if line is None:
                raise AssertionError(f"stderr closed; stderr: {self.stderr}")
            self.stderr.append(line)
            if predicate(line):
                return line

    def wait_exact(self, text):
        return self.wait_line(lambda line: line == text)

    def rest_of_stderr(self):
        while True:
            line = self.lines.get(timeout=HANG_GUARD)
            if line is None:
                return self.stderr
            self.stderr.append(line)

    def finish(self):
        """Waits for the exit; returns (exit status, stdout, all stderr lines)."""
        out = self.proc.stdout.read()
        rc = self.proc.wait(timeout=HANG_GUARD)
        return rc, out, self.rest_of_stderr()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=HANG_GUARD)
        self.proc.stdout.close()
        self.proc.stderr.close()

    def wait_until_sleeping(self):
        """Waits until the process's only thread waits (the pause between two runs,
        which watches for termination requests while it lasts)."""
        pid = self.proc.pid
        deadline = time.monotonic() + HANG_GUARD
        while True:
            tasks = os.listdir(f"/proc/{pid}/task")
            with open(f"/proc/{pid}/wchan") as f:
                wchan = f.read()
            if len(tasks) == 1 and ("poll" in wchan or "nanosleep" in wchan):
                return
            if time.monotonic() > deadline:
                raise AssertionError(f"not sleeping: {len(tasks)} threads, wchan {wchan!r}")
            time.sleep(0.01)

    def tasks_and_fds(self):
        pid = self.proc.pid
        return len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))


def http_get(url):
    with urllib.request.urlopen(url, timeout=HANG_GUARD) as response:
        return response.status, response.read()


def wait_until_serving(server, url):
    deadline = time.monotonic() + HANG_GUARD
    while True:
        if server.proc.poll() is not None:
            raise AssertionError(f"server ended with {server.proc.returncode}")
        try:
            return http_get(url)
        except (urllib.error.URLError, ConnectionError):
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


@unittest.skipUnless(os.environ.get("OSTREL_SANDBOX") == "1",
                     "starts the real server; run inside tools/sandbox/run-in-sandbox.sh")
class ServerProcessTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.access(SERVER, os.X_OK), f"OSTREL_SERVER={SERVER!r}")
        self.tmp = tempfile.TemporaryDirectory(prefix="ostrel-app-test.")
        self.addCleanup(self.tmp.cleanup)
        base = self.tmp.name
        self.docroot = os.path.join(base, "www")
        self.logdir = os.path.join(base, "log")
        os.makedirs(self.docroot)
        os.makedirs(self.logdir)
        with open(os.path.join(self.docroot, "index.html"), "w") as f:
            f.write("<html>ostrel test page</html>\n")
        self.port = free_port()
        self.base_url = f"http://127.0.0.1:{self.port}"
        self.config = self.write_config({})
        # The shipped logging configuration, with its file redirected to our directory.
        self.env = dict(os.environ, OSTREL_LOG_DIR=self.logdir)

    def write_config(self, overrides):
        config = {
            "logconf": os.path.join(SOURCE_DIR, "config", "log.conf"),
            "server": {"docroot": self.docroot, "listen": f"127.0.0.1:{self.port}"},
            # No SocketCAN in the sandbox: the CAN subsystem joins an emulated bus.
            "platform": {"canbus": {"0": {"emulation": os.path.join(self.tmp.name, "bus")}}},
        }
        config.update(overrides)
        path = os.path.join(self.tmp.name, f"ostrelserver-{len(os.listdir(self.tmp.name))}.conf")
        with open(path, "w") as f:
            json.dump(config, f)
        return path

    def start(self, args):
        server = ServerProcess(args, env=self.env)
        self.addCleanup(server.kill)
        return server

    def terminate(self, server):
        server.proc.send_signal(signal.SIGTERM)
        return server.finish()

    def test_usage_is_printed_and_the_run_ends_good(self):
        cases = [
            ("no arguments", []),
            ("--help among other options", ["--server.listen=1", "--help"]),
            ("--usage with a value", ["--usage=yes", f"--config={self.config}"]),
        ]
        for name, args in cases:
            with self.subTest(name):
                rc, out, err = self.start(args).finish()
                self.assertEqual(rc, 0)
                self.assertEqual(out, USAGE_TEMPLATE.format(program=SERVER))
                self.assertEqual(err, [
                    "main: Creating application...",
                    "main: Running application...",
                    "main: return from application run: 0 (GOOD)",
                    "main: Application exit requested.",
                ])

    def test_serves_api_and_static_files_until_sigterm(self):
        server = self.start([f"--config={self.config}"])
        status, body = wait_until_serving(server, self.base_url + "/api")
        self.assertEqual((status, json.loads(body)), (200, [{"id": "v1"}]))
        self.assertEqual(http_get(self.base_url + "/index.html"),
                         (200, b"<html>ostrel test page</html>\n"))

        # Messages only: the server keeps serving.
        for sig in (signal.SIGHUP, signal.SIGUSR1, signal.SIGUSR2):
            server.proc.send_signal(sig)
            server.wait_exact(f"Signal {int(sig)} received.")
            self.assertIsNone(server.proc.poll())
            self.assertEqual(http_get(self.base_url + "/api")[0], 200)

        rc, out, err = self.terminate(server)
        self.assertEqual(rc, 0)
        tail = err[err.index("Signal 15 received. Requesting exit."):]
        self.assertEqual(tail, [
            "Signal 15 received. Requesting exit.",
            "main: return from application run: 0 (GOOD)",
            "main: Application exit requested.",
        ])
        self.assertEqual(err.count("main: Creating application..."), 1)

        # The shipped logging configuration wrote into the directory given by the environment.
        with open(os.path.join(self.logdir, "ostrelserver.log")) as f:
            log = f.read()
        self.assertIn("Starting Quendo Ostrelbox Server", log)
        self.assertIn(f"Server running on port(s):  {self.port}, serving files in {self.docroot}, "
                      "'api' on /api/", log)
        self.assertIn("Shuting down Quendo Ostrelbox Server", log)

    def test_console_log_lines_reach_a_pipe_while_the_server_runs(self):
        # Under systemd the console is a pipe to the journal: each line must go out when
        # it is written, not when a block is full or the process ends.
        server = self.start([f"--config={self.config}"])
        wait_until_serving(server, self.base_url + "/api")
        ready, _, _ = select.select([server.proc.stdout], [], [], HANG_GUARD)
        self.assertTrue(ready, "no console line while the server runs")
        self.assertIn("Starting Quendo Ostrelbox Server", server.proc.stdout.readline())
        rc, _, _ = self.terminate(server)
        self.assertEqual(rc, 0)

    def test_unreadable_logging_configuration_is_reported_and_the_server_runs(self):
        config = self.write_config({"logconf": os.path.join(self.tmp.name, "missing-log.conf")})
        server = self.start([f"--config={config}"])
        server.wait_exact("Application::Setup: core setup failed!")
        self.assertEqual(wait_until_serving(server, self.base_url + "/api")[1], b'[{"id":"v1"}]')
        rc, _, err = self.terminate(server)
        self.assertEqual(rc, 0)
        self.assertEqual(err.count("main: Creating application..."), 1)

    def test_unusable_configuration_file_ends_the_process_with_6(self):
        # Built-in places would be another store and empty areas: a box that looks new.
        broken = os.path.join(self.tmp.name, "broken.conf")
        with open(broken, "w") as f:
            f.write('{\n  "server": {"listen": }\n}\n')
        cases = [
            ("no JSON", broken, f"{broken}:2:24: expected value"),
            ("not a file", self.tmp.name, f"{self.tmp.name}: cannot be read: Is a directory"),
        ]
        for name, config, reason in cases:
            with self.subTest(name):
                data_before = sorted(os.walk("/data"))
                rc, out, err = self.start([f"--config={config}"]).finish()
                self.assertEqual(rc, 6, err)
                self.assertEqual(out, "")
                self.assertEqual(err, [
                    "main: Creating application...",
                    "main: Running application...",
                    f"Application::Setup: Cannot use the configuration file {reason}",
                    "main: return from application run: 6 (ERROR_CONFIG)",
                    "main: Application exit requested (Configuration file unusable).",
                ])
                self.assertEqual(sorted(os.walk("/data")), data_before, "nothing is made in the built-in places")

    def test_missing_configuration_file_is_reported_and_built_in_values_apply(self):
        missing = os.path.join(self.tmp.name, "missing.conf")
        server = self.start([f"--config={missing}", f"--server.listen=127.0.0.1:{self.port}",
                             f"--logconf={os.path.join(SOURCE_DIR, 'config', 'log.conf')}",
                             f"--platform.canbus.0.emulation={os.path.join(self.tmp.name, 'bus')}"])
        server.wait_exact(f"ptree_error exception caught during read_json: {missing}: cannot open file")
        self.assertEqual(wait_until_serving(server, self.base_url + "/api")[1], b'[{"id":"v1"}]')
        rc, _, err = self.terminate(server)
        self.assertEqual(rc, 0)
        self.assertEqual(err.count("main: Creating application..."), 1)

    def test_crash_prints_backtrace_and_exits_3(self):
        server = self.start([f"--config={self.config}"])
        wait_until_serving(server, self.base_url + "/api")
        server.proc.send_signal(signal.SIGSEGV)
        rc, _, err = server.finish()
        self.assertEqual(rc, 3)
        start = err.index("Signal 11 received. Exiting with backtrace.")
        self.assertEqual(err[start + 1], "Backtrace:")
        self.assertGreater(len(err), start + 2)  # at least one frame

    def test_taken_port_fails_setup_and_retries_without_leaking(self):
        blocker = socket.socket()
        blocker.bind(("127.0.0.1", self.port))
        blocker.listen()
        self.addCleanup(blocker.close)

        server = self.start([f"--config={self.config}"])
        samples = []
        for _ in range(4):
            server.wait_exact("main: return from application run: 2 (ERROR_SETUP)")
            self.assertEqual(server.wait_line(lambda line: line.startswith("main:")),
                             "main: Restarting application after failure...")
            # Sample while the loop sleeps: the failed application has been released.
            server.wait_until_sleeping()
            samples.append(server.tasks_and_fds())
            self.assertEqual(server.wait_line(lambda line: line.startswith("main:")),
                             "main: Creating application...")
        self.assertEqual(len(set(samples)), 1, f"threads and descriptors per retry: {samples}")

        blocker.close()
        status, body = wait_until_serving(server, self.base_url + "/api")
        self.assertEqual((status, body), (200, b'[{"id":"v1"}]'))
        rc, _, _ = self.terminate(server)
        self.assertEqual(rc, 0)

    def test_sigterm_ends_the_process_while_setup_keeps_failing(self):
        blocker = socket.socket()
        blocker.bind(("127.0.0.1", self.port))
        blocker.listen()
        self.addCleanup(blocker.close)

        def in_the_pause(server):
            server.wait_exact("main: Restarting application after failure...")
            server.wait_until_sleeping()

        def in_a_run(server):
            server.wait_exact("main: Restarting application after failure...")
            server.wait_exact("main: Running application...")

        for name, wait_for_moment in (("in the pause", in_the_pause), ("in a run", in_a_run)):
            with self.subTest(name):
                server = self.start([f"--config={self.config}"])
                wait_for_moment(server)
                rc, _, err = self.terminate(server)
                self.assertEqual(rc, 0, err)
                tail = err[err.index("Signal 15 received. Requesting exit."):]
                self.assertEqual(tail[-1], "main: Application exit requested.")
                # No new application after the signal.
                self.assertNotIn("main: Creating application...", tail)

    def test_failed_platform_start_is_a_setup_failure_and_is_retried(self):
        # A pending eth0 configuration whose ifdown is killed by a signal makes the
        # platform refuse to start.
        ctl = os.environ["OSTREL_SANDBOX_CTL"]
        pending = "/etc/network/interfaces.d/eth0.cfg.apply"
        with open(pending, "w") as f:
            f.write("auto eth0\niface eth0 inet dhcp\n")
        self.addCleanup(lambda: os.path.exists(pending) and os.remove(pending))
        with open(os.path.join(ctl, "ifdown"), "w") as f:
            f.write("signal KILL\n")
        self.addCleanup(lambda: os.path.exists(os.path.join(ctl, "ifdown"))
                        and os.remove(os.path.join(ctl, "ifdown")))

        server = self.start([f"--config={self.config}"])
        server.wait_exact("Application::Setup: core setup failed!")
        server.wait_exact("main: return from application run: 2 (ERROR_SETUP)")
        os.remove(os.path.join(ctl, "ifdown"))  # the next start activates the file

        self.assertEqual(wait_until_serving(server, self.base_url + "/api")[1], b'[{"id":"v1"}]')
        self.assertFalse(os.path.exists(pending))
        rc, _, _ = self.terminate(server)
        self.assertEqual(rc, 0)


if __name__ == "__main__":
    unittest.main()
