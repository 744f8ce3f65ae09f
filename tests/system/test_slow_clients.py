"""Clients that hold connections without finishing a request, tried against the real
server: a crowd of slow and idle connections from one address must leave the API
answering for the others, and so must a flood of raw requests to a device that
never answers.

Runs inside the board sandbox (CTest starts it there) with the harness of
systest.py. The crowd comes from the sandbox's eth0 address, the probes from
loopback (which the server does not limit; both reach the server over the
sandbox's own loopback). Figures are printed; the 1 s goal is checked by the
benchmark (bench/run.sh), not here.
"""

import http.client
import os
import resource
import selectors
import socket
import statistics
import subprocess
import threading
import time
import unittest

from systest import HANG_GUARD, SystemTest, wait_until

# eth0 of the board sandbox (tools/sandbox/README.md).
CROWD_ADDRESS = "192.168.7.2"
TLS_PORT = 8443
PER_ADDRESS = 32  # the server's default server.connections_per_address
SEND_MESSAGE = "/api/v1/devicemanager/devices/0/ops/send_message"
REFUSAL = b"HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\n"


class Crowd:
    """count connections from CROWD_ADDRESS, spread over kinds (port, head, trickle):
    each sends its head at once and then one byte of trickle a second (none: it sends
    nothing more). A connection the server closes is opened again on the next round,
    so the crowd keeps knocking; what the server sent before closing is kept."""

    def __init__(self, kinds, count, period=1.0):
        self.kinds = kinds
        self.period = period
        self.selector = selectors.DefaultSelector()
        self.closed_by_server = 0
        self.refusals = 0  # closed with the 503 that names the per-address limit
        self.opened = 0
        self.most_open = 0
        self._stop = threading.Event()
        self._reopen = []
        for i in range(count):
            self._open(kinds[i % len(kinds)])
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _open(self, kind):
        port, head, _ = kind
        sock = socket.create_connection((CROWD_ADDRESS, port), timeout=HANG_GUARD,
                                        source_address=(CROWD_ADDRESS, 0))
        if head:
            sock.sendall(head)
        sock.setblocking(False)
        self.selector.register(sock, selectors.EVENT_READ, {"kind": kind, "sent": 0, "got": b""})
        self.opened += 1

    def _run(self):
        while not self._stop.wait(self.period):
            # Anything readable is the server's answer or its close: collect it.
            for key, _ in self.selector.select(timeout=0):
                self._read(key)
            # A round after they were opened: what the server let in.
            self.most_open = max(self.most_open, len(self.selector.get_map()))
            reopen, self._reopen = self._reopen, []
            for kind in reopen:
                try:
                    self._open(kind)
                except OSError:
                    self._reopen.append(kind)
            for key in list(self.selector.get_map().values()):
                _, _, trickle = key.data["kind"]
                if trickle:
                    try:
                        key.fileobj.send(trickle[key.data["sent"] % len(trickle):][:1])
                        key.data["sent"] += 1
                    except OSError:
                        pass

    def _read(self, key):
        try:
            chunk = key.fileobj.recv(4096)
        except BlockingIOError:
            return
        except OSError:
            chunk = b""
        if chunk:
            key.data["got"] += chunk
            return
        self.selector.unregister(key.fileobj)
        key.fileobj.close()
        self.closed_by_server += 1
        if key.data["got"].startswith(REFUSAL):
            self.refusals += 1
        self._reopen.append(key.data["kind"])

    def close(self):
        self._stop.set()
        self._thread.join(timeout=HANG_GUARD)
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()
        self.selector.close()


def probe(port, path="/api/v1", bound=HANG_GUARD):
    """(status, seconds) of one GET from loopback; status 0 when none came within bound."""
    start = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=bound)
    try:
        conn.request("GET", path)
        response = conn.getresponse()
        response.read()
        return response.status, time.monotonic() - start
    except OSError:
        return 0, time.monotonic() - start
    finally:
        conn.close()


def print_figures(what, latencies):
    ordered = sorted(latencies)
    pick = lambda q: ordered[min(len(ordered) - 1, int(q * len(ordered)))]
    print(f"\n{what}: {len(ordered)} probes, median {statistics.median(ordered) * 1000:.1f} ms, "
          f"p99 {pick(0.99) * 1000:.1f} ms, max {ordered[-1] * 1000:.1f} ms, "
          f"{sum(1 for s in ordered if s <= 1.0)} within 1 s", flush=True)


class SlowClientsTest(SystemTest):
    # Generous: a blocked API waits for the request timeout (10 s) or longer; a working
    # one answers in milliseconds.
    ANSWER_BOUND = 5.0

    def probe_for(self, seconds, interval=0.1):
        """GET /api/v1 from loopback for seconds; every probe must be answered."""
        latencies = []
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            status, took = probe(self.server.port, bound=self.ANSWER_BOUND)
            self.assertEqual(status, 200, f"probe {len(latencies)} unanswered after {took:.1f} s")
            latencies.append(took)
            time.sleep(interval)
        self.assertGreater(len(latencies), 0)
        return latencies

    def test_a_crowd_from_one_address_leaves_the_api_answering(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
        pem = os.path.join(self.work, "https.pem")
        subprocess.run([os.path.join(os.environ["OSTREL_SOURCE_DIR"], "scripts", "make-https-cert.sh"),
                        "--name", "localhost", pem], check=True, capture_output=True)
        self.server = self.start_server(server_options={
            "https": {"listen": str(TLS_PORT), "certificate": pem, "plain": "serve"}})
        port = self.server.port
        kinds = (
            (port, b"GET /api/v1 HTTP/1.1\r\nHost: box\r\n", b"X-Slow: " + b"a" * 10000),
            (port, b"PUT /api/v1/files/config/user?item=slow.txt HTTP/1.1\r\nHost: box\r\n"
                   b"Content-Length: 100000\r\n\r\n", b"b" * 100000),
            (port, b"", None),  # sends nothing
            (TLS_PORT, b"", None),  # never starts its TLS handshake
        )
        crowd = Crowd(kinds, 1000)
        try:
            # Every connection beyond the limit is refused at once, the plain ones with
            # a 503; the crowd keeps coming back.
            wait_until(lambda: crowd.closed_by_server >= 1000 - PER_ADDRESS, "the crowd's refusals",
                       describe=lambda: crowd.closed_by_server)
            latencies = self.probe_for(12)
            print_figures("1000 slow connections from one address", latencies)
            print(f"crowd: {crowd.opened} connections opened, {crowd.closed_by_server} closed by the server "
                  f"({crowd.refusals} with the 503), at most {crowd.most_open} open a round after opening", flush=True)
            self.assertGreater(crowd.refusals, 0)
            self.assertIn("Connections: refused", self.server.log_text())
            # The TLS port still serves, also to the crowd's own address.
            self.assertEqual(subprocess.run(
                ["curl", "-s", "-k", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", str(int(HANG_GUARD)),
                 f"https://127.0.0.1:{TLS_PORT}/api/v1"], capture_output=True, text=True).stdout, "200")
        finally:
            crowd.close()
        # Once the crowd has gone, its address is served again: its slots were given back.
        with socket.create_connection((CROWD_ADDRESS, port), timeout=HANG_GUARD,
                                      source_address=(CROWD_ADDRESS, 0)) as sock:
            sock.sendall(b"GET /api/v1 HTTP/1.0\r\n\r\n")
            answer = b""
            while chunk := sock.recv(4096):
                answer += chunk
        self.assertTrue(answer.startswith(b"HTTP/1.1 200"), answer[:200])

    def test_raw_requests_to_a_silent_device_leave_the_api_answering(self):
        """300 raw requests to device 0, which is always listed and never answers."""
        self.server = self.start_server()
        self.server.require_devicemanager()
        results = []
        lock = threading.Lock()

        def one():
            conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=HANG_GUARD)
            try:
                conn.request("POST", SEND_MESSAGE, "id_type=4&control_loop=0&id=16&payload=&payload_length=0",
                             {"Content-Type": "application/x-www-form-urlencoded"})
                response = conn.getresponse()
                response.read()
                got = (response.status, response.getheader("Retry-After"))
            except OSError as e:
                got = (None, str(e))
            finally:
                conn.close()
            with lock:
                results.append(got)
        threads = [threading.Thread(target=one) for _ in range(300)]
        for t in threads:
            t.start()
            self.addCleanup(t.join, HANG_GUARD)
        latencies = self.probe_for(6)
        for t in threads:
            t.join(HANG_GUARD)
        print_figures("300 raw requests to a silent device", latencies)
        statuses = [status for status, _ in results]
        print(f"raw requests: {statuses.count(503)} answered 503, {statuses.count(504)} 504", flush=True)
        self.assertEqual(len(results), 300)
        self.assertLessEqual(set(statuses), {503, 504})
        self.assertEqual({retry for status, retry in results if status == 503}, {"5"})


if __name__ == "__main__":
    unittest.main()
