#!/usr/bin/python3
"""Benchmarks of the running server, inside the board sandbox.

Started by bench/run.sh through tools/sandbox/run-in-sandbox.sh, so that the
server's start-up (network files, LEDs) touches nothing of this machine. Runs,
in this order, each against a fresh server process:

  1. start-up: exec to the first answered GET /api, and the resident set size
     after start (no devices);
  2. with the simulator's 127 devices of 4 loops (discovered, then saved so that
     they are CONNECTED): resident set size, CPU share while idle, CPU share and
     lost frames while ostrel-bench-flood sends the quick-info frames of a
     1 Mbit/s bus (7,600 frames/s), the same flood into a receiver that only counts
     (the losses the machine's load causes by itself), then the CPU cost of a
     flood at 60,000 frames/s (--saturate-rate; the generator paces it, so it is
     the rate asked for, not the most the machine gets through);
  3. REST: wrk against the server and against ostrel-bench-civetweb (the bare
     civetweb ceiling, serving the server's own answers), alternately; the
     browser's poll (the device list with ?cloops=1, gzip accepted) likewise with
     1, 4, 16 and 64 connections, and its bytes on the wire; then the
     send_message round trip to a simulated device;
  4. a restart with 1,024 stored errors per device: start-up time and resident
     set size once all devices are back with their loops, and again after every
     device's error list was read; the same with 4,096 stored errors per device;
  5. a restart with a full history (7 days of minutes and the raw depth of 5 s
     samples of 127 x 4 loops, written by ostrel-bench-history before the start):
     resident set size after a few polling rounds, a flush, a 24 h query of one
     loop and a device's 7 days as CSV;
  6. slow clients, with HTTPS on: 1,000 connections from the sandbox's eth0
     address (a quarter each trickling headers, trickling a body at 1 byte/s,
     sending nothing, and never starting their TLS handshake; a connection the
     server closes is opened again), while GET /api/v1 probes from loopback
     count how many are answered within 1 s; then 300 concurrent raw requests
     to device 0, which never answers, with the same probes.

The ports (8080 server, 8081 ceiling, 2003 Graphite) are those of the sandbox's
own network namespace: nothing else listens there, whatever this machine runs.

Writes one JSON object with every figure to --out. Standard library only.
"""

import argparse
import http.client
import json
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

HTTP_PORT = 8080
CEILING_PORT = 8081
GRAPHITE_PORT = 2003
DEVICES = 127
LOOPS = 4
CAN_MAX_RATE = 7600  # extended frames of 8 bytes per second on a 1 Mbit/s bus
HANG_GUARD = 120     # seconds; only a guard against a process that never answers

REST_PATHS = {
    "api_root": "/api",
    "device_list": "/api/v1/devicemanager/devices",
    "device_props": "/api/v1/devicemanager/devices/5/props",
    "control_loop": "/api/v1/devicemanager/devices/5/cloops/0",
}
# The browser's poll, every 5 s from every open tab, with the header a browser sends.
POLL_PATH = "/api/v1/devicemanager/devices?cloops=1"
BROWSER_ACCEPT_ENCODING = "gzip, deflate, br"
POLL_CONNECTIONS = (1, 4, 16, 64)
# Process-data read of the device's serial number (object 0x0010): answered by the
# device over the bus, not from a cache.
SEND_MESSAGE_PATH = "/api/v1/devicemanager/devices/5/ops/send_message?id_type=4&control_loop=0&id=16"
# Slow clients: the crowd comes from the sandbox's eth0 address, the probes from loopback.
CROWD_ADDRESS = "192.168.7.2"
CROWD_CONNECTIONS = 1000
TLS_PORT = 8443
SILENT_SEND_MESSAGE = "/api/v1/devicemanager/devices/0/ops/send_message?id_type=4&control_loop=0&id=16"


def log(text):
    print(f"bench: {text}", file=sys.stderr, flush=True)


def loadavg():
    with open("/proc/loadavg") as f:
        return [float(x) for x in f.read().split()[:3]]


def http_get(port, path, timeout=10):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path)
        response = conn.getresponse()
        return response.status, response.read()
    finally:
        conn.close()


def raw_get(port, path, headers=(), timeout=10):
    """GET on a socket of its own: (status, head bytes, body bytes) exactly as sent,
    the body undecoded."""
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n" + "".join(f"{h}\r\n" for h in headers) + "\r\n"
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(request.encode())
        data = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
            head_end = data.find(b"\r\n\r\n")
            if head_end >= 0:
                m = re.search(rb"\r\nContent-Length: (\d+)", data[:head_end])
                if m and len(data) >= head_end + 4 + int(m.group(1)):
                    break
    head_end = data.find(b"\r\n\r\n")
    status = int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/") else 0
    return status, data[:head_end + 4], data[head_end + 4:]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError(f"no VmRSS for {pid}")


def cpu_seconds(pid):
    """CPU time of the process's threads so far. The scheduler's own count in
    nanoseconds where the kernel keeps one: /proc/PID/stat counts in 10 ms
    ticks, which is a fifth of the figure over a 5 s phase at 1 %."""
    total_ns, found = 0, False
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        tasks = []
    for tid in tasks:
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total_ns += int(f.read().split()[0])
                found = True
        except (OSError, ValueError, IndexError):
            pass  # a thread that ended meanwhile
    if found:
        return total_ns / 1e9
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15 of the whole line (1-based).
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def parse_keyvalues(text):
    out = {}
    for line in text.splitlines():
        if "=" in line:
            key, value = line.split("=", 1)
            try:
                out[key.strip()] = float(value)
            except ValueError:
                out[key.strip()] = value.strip()
    return out


def threads_of(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


class Crowd:
    """Connections from CROWD_ADDRESS spread over kinds (port, head, trickle): each
    sends its head, then one byte of trickle a second (none: nothing more); one
    that the server closes is opened again the next second."""

    def __init__(self, kinds, count):
        import selectors
        self.selector = selectors.DefaultSelector()
        self.closed_by_server = 0
        self._reopen = [kinds[i % len(kinds)] for i in range(count)]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _open(self, kind):
        import selectors
        port, head, _ = kind
        sock = socket.create_connection((CROWD_ADDRESS, port), timeout=HANG_GUARD, source_address=(CROWD_ADDRESS, 0))
        if head:
            sock.sendall(head)
        sock.setblocking(False)
        self.selector.register(sock, selectors.EVENT_READ, [kind, 0])

    def _run(self):
        while True:
            reopen, self._reopen = self._reopen, []
            for kind in reopen:
                try:
                    self._open(kind)
                except OSError:
                    self._reopen.append(kind)
            if self._stop.wait(1.0):
                return
            for key, _ in self.selector.select(timeout=0):
                try:
                    if key.fileobj.recv(4096):
                        continue
                except BlockingIOError:
                    continue
                except OSError:
                    pass
                self.selector.unregister(key.fileobj)
                key.fileobj.close()
                self.closed_by_server += 1
                self._reopen.append(key.data[0])
            for key in list(self.selector.get_map().values()):
                trickle = key.data[0][2]
                if trickle:
                    try:
                        key.fileobj.send(trickle[key.data[1] % len(trickle):][:1])
                        key.data[1] += 1
                    except OSError:
                        pass

    def close(self):
        self._stop.set()
        self._thread.join(timeout=HANG_GUARD)
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()
        self.selector.close()


def probe_figures(seconds, bound=5.0):
    """GET /api/v1 from loopback every 0.1 s for seconds: answered within 1 s, count, percentiles."""
    took = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        t0 = time.monotonic()
        try:
            status, _ = http_get(HTTP_PORT, "/api/v1", timeout=bound)
        except OSError:
            status = 0
        took.append(time.monotonic() - t0 if status == 200 else float("inf"))
        time.sleep(0.1)
    ordered = sorted(took)
    pick = lambda q: ordered[min(len(ordered) - 1, int(q * len(ordered)))]
    ms = lambda v: round(v * 1000, 1) if v != float("inf") else None
    return {"probes": len(took), "within_1s": sum(1 for t in took if t <= 1.0),
            "p50_ms": ms(pick(0.5)), "p99_ms": ms(pick(0.99)), "max_ms": ms(ordered[-1])}



class GraphiteSink:
    """Accepts the server's Graphite connections on loopback and counts the lines."""

    def __init__(self):
        self.lines = 0
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", GRAPHITE_PORT))
        self.sock.listen(8)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._drain, args=(conn,), daemon=True).start()

    def _drain(self, conn):
        with conn:
            while True:
                data = conn.recv(65536)
                if not data:
                    return
                self.lines += data.count(b"\n")


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.repo = os.path.abspath(args.repo)
        self.work = os.path.abspath(args.work)
        self.bin = os.path.join(self.build, "bin")
        self.results = {"load_start": loadavg()}
        self.server = None
        self.server_runs = 0
        self.devsim = None
        self.ceiling = None

    # -- processes -----------------------------------------------------------------
    def write_config(self, logconf):
        for d in ("bus", "log", "www", "pstore", "errlist", "files/system", "files/user", "files/update"):
            os.makedirs(os.path.join(self.work, d), exist_ok=True)
        config = {
            "logconf": logconf,
            "server": {"docroot": os.path.join(self.work, "www"), "listen": str(HTTP_PORT)},
            "propertystore": {"filepath": os.path.join(self.work, "pstore"), "filename": "ostrel_pstore.xml"},
            "platform": {"canbus": {"0": {"itfname": "can0", "emulation": os.path.join(self.work, "bus")}}},
            "errlist": {"dir": os.path.join(self.work, "errlist")},
            "history": {"dir": os.path.join(self.work, "history")},
            "files": {
                "config": {"system": {"root": os.path.join(self.work, "files/system")},
                           "user": {"root": os.path.join(self.work, "files/user")}},
                "update": {"root": os.path.join(self.work, "files/update")},
                "syslog": {"root": os.path.join(self.work, "log")},
                "applog": {"root": os.path.join(self.work, "log")},
            },
            "logclient": {"host": "127.0.0.1", "port": str(GRAPHITE_PORT)},
        }
        path = os.path.join(self.work, "server.conf")
        with open(path, "w") as f:
            json.dump(config, f, indent=2)
        return path

    def start_server(self):
        """Starts the server; returns seconds from exec to the first answered GET /api."""
        n = self.server_runs
        self.server_runs += 1
        env = dict(os.environ, OSTREL_LOG_DIR=os.path.join(self.work, "log"))
        cmd = [os.path.join(self.bin, "ostrelserver"), "--config=" + self.config]
        out = open(os.path.join(self.work, f"server-{n}.console"), "w")
        err = open(os.path.join(self.work, f"server-{n}.err"), "w")
        t0 = time.monotonic()
        self.server = subprocess.Popen(cmd, stdout=out, stderr=err, env=env, cwd=self.work)
        deadline = t0 + HANG_GUARD
        while True:
            try:
                status, _ = http_get(HTTP_PORT, "/api", timeout=2)
                if status == 200:
                    return time.monotonic() - t0
            except OSError:
                pass
            if self.server.poll() is not None:
                raise RuntimeError(f"server ended with {self.server.returncode}; see {err.name}")
            if time.monotonic() > deadline:
                raise RuntimeError("server did not answer GET /api")
            time.sleep(0.002)

    def stop_server(self):
        if self.server and self.server.poll() is None:
            self.server.send_signal(signal.SIGTERM)
            try:
                self.server.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait()
        self.server = None

    def start_devsim(self):
        cmd = [os.path.join(self.bin, "ostrel-devsim"), "--bus-dir", os.path.join(self.work, "bus"),
               "--many", f"{DEVICES}:{LOOPS}"]
        out = open(os.path.join(self.work, "devsim.log"), "w")
        self.devsim = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)

    def stop(self, proc):
        if proc and proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    def wait_devices(self, timeout=90):
        """Waits until all simulated devices are listed with all their loops."""
        deadline = time.monotonic() + timeout
        ready = 0
        while time.monotonic() < deadline:
            status, body = http_get(HTTP_PORT, REST_PATHS["device_list"])
            if status == 200:
                devices = json.loads(body)
                ready = sum(1 for d in devices if str(d.get("num-control-loops")) == str(LOOPS))
                if ready >= DEVICES:
                    return ready
            time.sleep(0.5)
        raise RuntimeError(f"only {ready} of {DEVICES} devices came up with {LOOPS} loops")

    def cpu_share(self, seconds):
        c0, t0 = cpu_seconds(self.server.pid), time.monotonic()
        time.sleep(seconds)
        return (cpu_seconds(self.server.pid) - c0) / (time.monotonic() - t0)

    def flood(self, rate, seconds):
        cmd = [os.path.join(self.bin, "ostrel-bench-flood"), "--bus-dir", os.path.join(self.work, "bus"),
               "--prefix", f"{self.server.pid}-", "--rate", str(rate), "--seconds", str(seconds)]
        c0, t0 = cpu_seconds(self.server.pid), time.monotonic()
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds * 10 + HANG_GUARD)
        # The last frames may still be in the server's queue: let it drain.
        time.sleep(0.5)
        c1, t1 = cpu_seconds(self.server.pid), time.monotonic()
        if done.returncode != 0:
            raise RuntimeError(f"flood generator failed: {done.stderr.strip()}")
        r = parse_keyvalues(done.stdout)
        r["rate_asked"] = rate
        r["server_cpu_s"] = c1 - c0
        r["server_cpu_share"] = (c1 - c0) / (t1 - t0)
        r["delivered_per_cpu_s"] = r["delivered"] / (c1 - c0) if c1 > c0 else None
        r["load"] = loadavg()
        return r

    def flood_sink(self, rate, seconds):
        """The same flood into a node that only counts: the losses this machine's load
        causes by itself."""
        tool = os.path.join(self.bin, "ostrel-bench-flood")
        bus = os.path.join(self.work, "bus")
        sink = subprocess.Popen([tool, "--bus-dir", bus, "--sink", "bench-sink", "--seconds", str(seconds + 5)],
                                stdout=subprocess.PIPE, text=True)
        try:
            if not sink.stdout.readline().startswith("listening="):
                raise RuntimeError("flood sink did not start")
            done = subprocess.run([tool, "--bus-dir", bus, "--prefix", "bench-sink", "--rate", str(rate),
                                   "--seconds", str(seconds)], capture_output=True, text=True,
                                  timeout=seconds * 10 + HANG_GUARD)
            if done.returncode != 0:
                raise RuntimeError(f"flood generator failed: {done.stderr.strip()}")
            r = parse_keyvalues(done.stdout)
            r.update(parse_keyvalues(sink.stdout.read()))
            sink.wait(timeout=HANG_GUARD)
        finally:
            self.stop(sink)
        r["load"] = loadavg()
        return r

    # -- wrk -----------------------------------------------------------------------
    @staticmethod
    def _duration(text):
        m = re.match(r"([\d.]+)(us|ms|s|m)$", text)
        if not m:
            return None
        factor = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3}[m.group(2)]
        return float(m.group(1)) * factor

    def profiled(self, name, action):
        """Runs action() while perf samples the server (flat profile, cpu-clock); with
        --profile only. The report goes to perf-<name>.txt in the work directory."""
        if not self.args.profile:
            return action()
        data = os.path.join(self.work, f"perf-{name}.data")
        perf = subprocess.Popen(["perf", "record", "-q", "-e", "cpu-clock", "-F", "4000", "-o", data,
                                 "-p", str(self.server.pid)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # System calls of the event-loop thread (the main thread) that took 5 ms or more:
        # where it waited while frames piled up.
        trace = subprocess.Popen(["perf", "trace", "--duration", "5", "--tid", str(self.server.pid), "-o",
                                  os.path.join(self.work, f"perf-{name}-slow-syscalls.txt")],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        try:
            return action()
        finally:
            for p in (perf, trace):
                p.send_signal(signal.SIGINT)
                p.wait(timeout=60)
            with open(os.path.join(self.work, f"perf-{name}.txt"), "w") as f:
                subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children", "--percent-limit", "0.5",
                                "--sort", "dso,symbol"], stdout=f, stderr=subprocess.DEVNULL)

    def wrk(self, port, path, connections, seconds, headers=()):
        cmd = ["wrk", "-t1", f"-c{connections}", f"-d{seconds}s", "--latency"]
        for header in headers:
            cmd += ["-H", header]
        cmd.append(f"http://127.0.0.1:{port}{path}")
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + HANG_GUARD)
        text = done.stdout
        r = {"cmd": " ".join(cmd)}
        m = re.search(r"Requests/sec:\s+([\d.]+)", text)
        r["rps"] = float(m.group(1)) if m else None
        for pct in ("50", "90", "99"):
            m = re.search(rf"^\s+{pct}%\s+(\S+)", text, re.M)
            r[f"p{pct}_ms"] = self._duration(m.group(1)) if m else None
        m = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
        r["non_2xx"] = int(m.group(1)) if m else 0
        m = re.search(r"Socket errors: (.*)", text)
        r["socket_errors"] = m.group(1).strip() if m else ""
        m = re.search(r"(\d+) requests in", text)
        r["requests"] = int(m.group(1)) if m else None
        return r

    # -- phases ----------------------------------------------------------------------
    def phase_startup(self):
        times, rss = [], []
        for _ in range(self.args.startups):
            shutil.rmtree(os.path.join(self.work, "pstore"), ignore_errors=True)
            os.makedirs(os.path.join(self.work, "pstore"))
            times.append(self.start_server())
            time.sleep(2)
            rss.append(rss_kib(self.server.pid))
            self.stop_server()
        self.results["startup_s"] = times
        self.results["startup_s_median"] = statistics.median(times)
        self.results["rss_kib_after_start"] = max(rss)
        log(f"start-up {statistics.median(times) * 1000:.0f} ms, RSS {max(rss)} KiB")

    def phase_devices(self):
        shutil.rmtree(os.path.join(self.work, "pstore"), ignore_errors=True)
        os.makedirs(os.path.join(self.work, "pstore"))
        self.start_devsim()
        self.start_server()
        t0 = time.monotonic()
        self.wait_devices()
        self.results["discovery_s"] = time.monotonic() - t0
        status, _ = http_get(HTTP_PORT, "/api/v1/devicemanager/ops/save_devices")
        if status != 200:
            raise RuntimeError(f"save_devices answered {status}")
        time.sleep(6)  # at least one polling pass with all devices CONNECTED
        self.results["rss_kib_127x4"] = rss_kib(self.server.pid)
        self.results["cpu_share_idle_127x4"] = self.cpu_share(self.args.idle_seconds)
        log(f"127x4: RSS {self.results['rss_kib_127x4']} KiB, idle CPU {self.results['cpu_share_idle_127x4']:.3f}")

    def phase_flood(self):
        # Several floods, and the one of median CPU share: on a virtual machine a run may
        # meet a spell in which every system call and wake-up costs several times as much
        # (the simulator's CPU rises with the server's then). Every run is kept.
        runs = []
        for n in range(self.args.flood_runs):
            r = self.profiled(f"flood-{n + 1}", lambda: self.flood(CAN_MAX_RATE, self.args.flood_seconds))
            log(f"flood {CAN_MAX_RATE}/s, run {n + 1}: reached {r['rate_reached']:.0f}/s, lost {r['lost']:.0f}, "
                f"server CPU {r['server_cpu_share']:.4f}")
            runs.append(r)
        r = dict(sorted(runs, key=lambda run: run["server_cpu_share"])[(len(runs) - 1) // 2])
        r["runs_server_cpu_share"] = [run["server_cpu_share"] for run in runs]
        # Losses count in every run, not only in the median one.
        r["lost"] = sum(run["lost"] for run in runs)
        r["loss_bursts_at_s"] = ";".join(str(run.get("loss_bursts_at_s") or "") for run in runs if run["lost"])
        self.results["flood_can_max"] = r
        r = self.flood_sink(CAN_MAX_RATE, self.args.flood_seconds)
        self.results["flood_can_max_sink"] = r
        log(f"flood {CAN_MAX_RATE}/s into a bare receiver: lost {r['lost']:.0f}, received {r.get('received', 0):.0f}")
        r = self.flood(self.args.saturate_rate, self.args.saturate_seconds)
        self.results["flood_saturate"] = r
        log(f"flood {self.args.saturate_rate}/s: reached {r['rate_reached']:.0f}/s, lost {r['lost']:.0f}, "
            f"{r['delivered_per_cpu_s'] or 0:.0f} frames per server CPU second")

    def phase_rest(self):
        bodies = os.path.join(self.work, "bodies")
        os.makedirs(bodies, exist_ok=True)
        body_args = []
        for name, path in REST_PATHS.items():
            status, body = http_get(HTTP_PORT, path)
            if status != 200:
                raise RuntimeError(f"GET {path} answered {status}")
            with open(os.path.join(bodies, name), "wb") as f:
                f.write(body)
            body_args += ["--body", f"{path}={os.path.join(bodies, name)}"]
            self.results.setdefault("body_bytes", {})[name] = len(body)
        # The browser's poll: what goes over the wire with and without gzip. The
        # ceiling serves the server's own compressed answer to clients that accept it.
        poll = {}
        status, head, body = raw_get(HTTP_PORT, POLL_PATH, [f"Accept-Encoding: {BROWSER_ACCEPT_ENCODING}"])
        if status != 200 or b"Content-Encoding: gzip" not in head:
            raise RuntimeError(f"GET {POLL_PATH} with gzip accepted answered {status}: {head[:300]!r}")
        poll["gzip_head_bytes"], poll["gzip_body_bytes"] = len(head), len(body)
        with open(os.path.join(bodies, "poll.gz"), "wb") as f:
            f.write(body)
        status, head, body = raw_get(HTTP_PORT, POLL_PATH)
        if status != 200:
            raise RuntimeError(f"GET {POLL_PATH} answered {status}")
        poll["plain_head_bytes"], poll["plain_body_bytes"] = len(head), len(body)
        with open(os.path.join(bodies, "poll"), "wb") as f:
            f.write(body)
        body_args += ["--body", f"{POLL_PATH}={os.path.join(bodies, 'poll')}",
                      "--gzip-body", f"{POLL_PATH}={os.path.join(bodies, 'poll.gz')}"]
        log(f"poll: {poll['gzip_head_bytes'] + poll['gzip_body_bytes']} bytes with gzip, "
            f"{poll['plain_head_bytes'] + poll['plain_body_bytes']} without")
        out = open(os.path.join(self.work, "ceiling.log"), "w")
        self.ceiling = subprocess.Popen(
            [os.path.join(self.bin, "ostrel-bench-civetweb"), "--listen", str(CEILING_PORT),
             "--docroot", os.path.join(self.work, "www")] + body_args, stdout=out, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + HANG_GUARD
        while True:
            try:
                if http_get(CEILING_PORT, "/api")[0] == 200:
                    break
            except OSError:
                pass
            if self.ceiling.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("civetweb ceiling did not start; see ceiling.log")
            time.sleep(0.05)

        rest = {}
        for name, path in REST_PATHS.items():
            rest[name] = self.paired(name, path, self.args.connections, self.args.rest_seconds)
        self.results["rest"] = rest
        poll["runs"] = {}
        for connections in POLL_CONNECTIONS:
            poll["runs"][str(connections)] = self.paired(
                f"poll-c{connections}", POLL_PATH, connections, self.args.poll_seconds,
                [f"Accept-Encoding: {BROWSER_ACCEPT_ENCODING}"])
        self.results["poll"] = poll
        self.stop(self.ceiling)
        self.ceiling = None

        status, body = http_get(HTTP_PORT, SEND_MESSAGE_PATH)
        answer = json.loads(body) if status == 200 and body else {}
        if answer.get("direction") != "RESPONSE":
            raise RuntimeError(f"send_message did not return the device's answer: {status} {body[:200]!r}")
        r = self.wrk(HTTP_PORT, SEND_MESSAGE_PATH, 1, self.args.rest_seconds)
        r["answer"] = answer
        self.results["send_message"] = r
        log(f"send_message: p50 {r['p50_ms']} ms, p99 {r['p99_ms']} ms")

    def paired(self, name, path, connections, seconds, headers=()):
        """Short runs of server and ceiling side by side, in turns of order, and the
        pair of median share counts: a spell of the virtual machine that slows or
        speeds up everything for 10 s to 20 s then hits both runs of a pair alike,
        where the best run of each side took whichever side met the fastest spell."""
        pairs = []
        for n in range(self.args.rest_rounds):
            server = lambda: self.profiled(f"rest-{name}", lambda: self.wrk(
                HTTP_PORT, path, connections, seconds, headers))
            ceiling = lambda: self.wrk(CEILING_PORT, path, connections, seconds, headers)
            if n % 2 == 0:
                pair = {"server": server(), "ceiling": ceiling()}
            else:
                pair = {"ceiling": ceiling(), "server": server()}
            s_rps, c_rps = pair["server"]["rps"], pair["ceiling"]["rps"]
            pair["ratio"] = (s_rps / c_rps) if s_rps and c_rps else 0.0
            pairs.append(pair)
        median = sorted(pairs, key=lambda pair: pair["ratio"])[(len(pairs) - 1) // 2]
        shares = ", ".join(f"{pair['ratio']:.2f}" for pair in pairs)
        log(f"REST {name}: server {median['server']['rps']:.0f}/s, ceiling {median['ceiling']['rps']:.0f}/s, "
            f"median share {median['ratio']:.2f} of {shares}")
        return {"path": path, "connections": connections, "server": median["server"], "ceiling": median["ceiling"],
                "ratio": median["ratio"], "pair_ratios": [pair["ratio"] for pair in pairs], "all_runs": pairs}

    def read_every_error_list(self, entries):
        """GETs of the error lists as a user's browsing makes them: device 5's ten times,
        then every device's, from four clients at once, with and without gzip. Checks
        every answer; the resident set size 2 s after the last."""
        def read(address, headers):
            status, _, body = raw_get(HTTP_PORT, f"/api/v1/devicemanager/devices/{address}/errlist", headers,
                                      timeout=30)
            if status != 200 or not body:
                raise RuntimeError(f"error list of device {address} answered {status}")
        gzip = [f"Accept-Encoding: {BROWSER_ACCEPT_ENCODING}"]
        for _ in range(10):
            read(5, ())
        jobs = [(address, headers) for headers in ((), gzip) for address in range(DEVICES)]
        failures = []

        def client(part):
            try:
                for address, headers in part:
                    read(address, headers)
            except Exception as e:  # reported below, on the main thread
                failures.append(e)
        threads = [threading.Thread(target=client, args=(jobs[i::4],)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if failures:
            raise failures[0]
        time.sleep(2)
        rss = rss_kib(self.server.pid)
        log(f"127x4 with {entries} errors each, every list read: RSS {rss} KiB")
        return rss

    def seed_error_lists(self, entries):
        """Fills every simulated device's error-list file with entries distinct errors."""
        directory = os.path.join(self.work, "errlist")
        os.makedirs(directory, exist_ok=True)
        base = time.mktime((2026, 1, 1, 0, 0, 0, 0, 0, -1))
        records = []
        for i in range(entries):
            stamp = time.strftime("%Y%m%dT%H%M%S", time.localtime(base + 5 * i))
            records.append({"date": stamp, "text-id": str(1 + i % 300), "addr": str(i % 256)})
        text = json.dumps(records, separators=(",", ":")) + "\n"
        for address in range(DEVICES):
            with open(os.path.join(directory, str(address)), "w") as f:
                f.write(text)

    def phase_errors(self):
        self.stop_server()
        self.seed_error_lists(1024)
        self.results["startup_s_127_stored_1024_errors"] = self.start_server()
        self.wait_devices()
        status, body = http_get(HTTP_PORT, "/api/v1/devicemanager/devices/5/errlist")
        count = len(json.loads(body)) if status == 200 else 0
        if count != 1024:
            raise RuntimeError(f"device 5 lists {count} errors, expected 1024")
        time.sleep(6)
        self.results["rss_kib_127x4_1024_errors"] = rss_kib(self.server.pid)
        log(f"127x4 with 1024 errors each: RSS {self.results['rss_kib_127x4_1024_errors']} KiB")
        self.results["rss_kib_127x4_1024_errors_read"] = self.read_every_error_list(1024)
        # A file may hold more than the list's cap of 1,024 entries; the list keeps
        # what it read until a new error arrives.
        self.stop_server()
        self.seed_error_lists(4096)
        self.start_server()
        self.wait_devices()
        time.sleep(6)
        self.results["rss_kib_127x4_4096_errors"] = rss_kib(self.server.pid)
        log(f"127x4 with 4096 errors each: RSS {self.results['rss_kib_127x4_4096_errors']} KiB")
        self.results["rss_kib_127x4_4096_errors_read"] = self.read_every_error_list(4096)

    def phase_history(self):
        """The server with a full history: the file is written before the start by the
        history's own bench program (the store's code, at the depths the server uses)."""
        self.stop_server()
        # Without the error phase's stored lists: this row adds the history alone to the
        # row with 127 x 4 loops.
        shutil.rmtree(os.path.join(self.work, "errlist"), ignore_errors=True)
        os.makedirs(os.path.join(self.work, "errlist"))
        directory = os.path.join(self.work, "history")
        shutil.rmtree(directory, ignore_errors=True)
        os.makedirs(directory)
        t0 = time.monotonic()
        done = subprocess.run([os.path.join(self.bin, "ostrel-bench-history"), "--dir", directory, "--phase", "fill"],
                              capture_output=True, text=True, timeout=20 * HANG_GUARD)
        if done.returncode != 0:
            raise RuntimeError(f"ostrel-bench-history --phase fill failed: {done.stderr.strip()}")
        figures = parse_keyvalues(done.stdout)
        log(f"full history written in {time.monotonic() - t0:.0f} s: {figures.get('db_bytes', 0) / 1e6:.0f} MB")
        figures["startup_s"] = self.start_server()
        self.wait_devices()
        # Polling rounds every 5 s and at least one of the recorder's flushes (30 s), so
        # that the writer's connection has committed into the full file.
        time.sleep(35)
        # Seconds as the store keeps them: the box's local time counted as if it were UTC.
        now = int(time.time()) + time.localtime().tm_gmtoff
        queries = {
            "loop_day": f"/api/v1/devicemanager/devices/5/cloops/0/history?from={now - 86400}&to={now}",
            "device_week_csv": f"/api/v1/devicemanager/devices/5/history?from={now - 7 * 86400}&to={now}"
                               "&format=csv",
        }
        for name, path in queries.items():
            status, _, body = raw_get(HTTP_PORT, path, timeout=60)
            if status != 200 or len(body) < 1000:
                raise RuntimeError(f"GET {path} answered {status} with {len(body)} bytes")
            figures[f"{name}_bytes"] = len(body)
        figures["device_week_csv_lines"] = body.count(b"\n")
        time.sleep(2)
        figures["rss_kib"] = rss_kib(self.server.pid)
        self.results["full_history"] = figures
        log(f"127x4 with a full history, after both queries: RSS {figures['rss_kib']} KiB")

    def phase_crowd(self):
        """Slow clients (see the top of the file); the server runs with HTTPS on."""
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
        self.stop_server()
        pem = os.path.join(self.work, "https.pem")
        subprocess.run([os.path.join(self.repo, "scripts", "make-https-cert.sh"), "--name", "localhost", pem],
                       check=True, capture_output=True)
        with open(self.config) as f:
            config = json.load(f)
        config["server"]["https"] = {"listen": str(TLS_PORT), "certificate": pem, "plain": "serve"}
        plain_config, self.config = self.config, os.path.join(self.work, "server-https.conf")
        with open(self.config, "w") as f:
            json.dump(config, f, indent=2)
        try:
            self.start_server()
            idle = {"rss_kib": rss_kib(self.server.pid), "threads": threads_of(self.server.pid)}
            kinds = (
                (HTTP_PORT, b"GET /api/v1 HTTP/1.1\r\nHost: box\r\n", b"X-Slow: " + b"a" * 10000),
                (HTTP_PORT, b"PUT /api/v1/files/config/user?item=slow.txt HTTP/1.1\r\nHost: box\r\n"
                            b"Content-Length: 100000\r\n\r\n", b"b" * 100000),
                (HTTP_PORT, b"", None),
                (TLS_PORT, b"", None),
            )
            crowd = Crowd(kinds, CROWD_CONNECTIONS)
            try:
                time.sleep(2)
                figures = probe_figures(self.args.crowd_seconds)
                figures.update(rss_kib=rss_kib(self.server.pid), threads=threads_of(self.server.pid),
                               closed_by_server=crowd.closed_by_server, idle=idle)
            finally:
                crowd.close()
            self.results["crowd"] = figures
            log(f"crowd: {figures}")

            raw = []
            def one():
                try:
                    raw.append(http_get(HTTP_PORT, SILENT_SEND_MESSAGE, timeout=HANG_GUARD)[0])
                except OSError:
                    raw.append(0)
            threads = [threading.Thread(target=one) for _ in range(300)]
            for t in threads:
                t.start()
            figures = probe_figures(6)
            for t in threads:
                t.join(HANG_GUARD)
            figures.update(answered_503=raw.count(503), answered_504=raw.count(504))
            self.results["raw_flood"] = figures
            log(f"300 raw requests to a silent device: {figures}")
        finally:
            self.stop_server()
            self.config = plain_config

    def set_bus_queue(self):
        """Receive queue of the emulated bus's sockets, in frames. The kernel reads it
        when a socket is created, from the network namespace the socket lives in: this
        is the sandbox's own namespace, so the machine's setting stays as it is."""
        path = "/proc/sys/net/unix/max_dgram_qlen"
        with open(path) as f:
            self.results["bus_queue_frames"] = int(f.read())
        if self.args.bus_queue:
            with open(path, "w") as f:
                f.write(str(self.args.bus_queue))
            self.results["bus_queue_frames"] = self.args.bus_queue

    def run(self):
        self.set_bus_queue()
        self.config = self.write_config(self.args.logconf)
        self.results["logconf"] = self.args.logconf
        sink = GraphiteSink()
        phases = self.args.phases.split(",")
        try:
            if "startup" in phases:
                self.phase_startup()
            # The later phases need the simulated devices and their server.
            if {"flood", "rest", "errors", "history"} & set(phases) or "devices" in phases:
                self.phase_devices()
            if "flood" in phases:
                self.phase_flood()
            if "rest" in phases:
                self.phase_rest()
            if "errors" in phases:
                self.phase_errors()
            if "history" in phases:
                self.phase_history()
            if "crowd" in phases:
                self.phase_crowd()
        finally:
            self.stop_server()
            self.stop(self.ceiling)
            self.stop(self.devsim)
            self.results["graphite_lines"] = sink.lines
            self.results["load_end"] = loadavg()
            with open(self.args.out, "w") as f:
                json.dump(self.results, f, indent=2)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", required=True, help="build tree with bin/ostrelserver and the bench programs")
    p.add_argument("--repo", required=True)
    p.add_argument("--work", required=True, help="scratch directory (bus, logs, stores)")
    p.add_argument("--out", required=True, help="JSON results file")
    p.add_argument("--logconf", required=True, help="logging configuration of the server")
    p.add_argument("--startups", type=int, default=3)
    p.add_argument("--idle-seconds", type=float, default=10)
    p.add_argument("--flood-seconds", type=float, default=10, help="length of each flood at 7,600 frames/s")
    p.add_argument("--flood-runs", type=int, default=3, help="floods at 7,600 frames/s; the median CPU share counts")
    p.add_argument("--saturate-rate", type=int, default=60000)
    p.add_argument("--saturate-seconds", type=float, default=5)
    p.add_argument("--rest-seconds", type=int, default=4)
    p.add_argument("--rest-rounds", type=int, default=6,
                   help="pairs of wrk runs of each path against server and ceiling; the pair of median share counts")
    p.add_argument("--connections", type=int, default=4)
    p.add_argument("--poll-seconds", type=int, default=3,
                   help="length of each wrk run of the browser's poll (4 connection counts, --rest-rounds pairs)")
    p.add_argument("--phases", default="startup,devices,flood,rest,errors,history,crowd",
                   help="comma list of startup, devices, flood, rest, errors, history, crowd (devices runs "
                        "whenever flood, rest, errors or history does)")
    p.add_argument("--crowd-seconds", type=float, default=20, help="probing while the slow crowd holds on")
    p.add_argument("--bus-queue", type=int, default=0,
                   help="receive queue of every emulated-bus node in frames (default: the kernel's 10)")
    p.add_argument("--profile", action="store_true",
                   help="sample the server with perf during the flood and the REST runs (perf-*.txt)")
    args = p.parse_args()
    if os.environ.get("OSTREL_SANDBOX") != "1":
        sys.exit("inside.py runs the server, which changes network files and LEDs: "
                 "start it through tools/sandbox/run-in-sandbox.sh (bench/run.sh does)")
    Bench(args).run()


if __name__ == "__main__":
    main()
