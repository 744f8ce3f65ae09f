"""Harness of the end-to-end tests: the real ostrelserver, the device simulator,
a real carbon-cache and the test's own node on one emulated CAN bus.

Every test module runs inside tools/sandbox/run-in-sandbox.sh (CTest starts it
there): the server's start-up activates network files under /etc/network, a
network change runs ifdown/ifup and the alive handler writes the LED files, all
of which must stay inside the throw-away board. Loopback there is the sandbox's
own, so the fixed ports below never meet another test's.

Environment: OSTREL_SERVER and OSTREL_DEVSIM (the binaries), OSTREL_SOURCE_DIR
(the checkout); PYTHONPATH holds tools/emucan.

Waits are bounded by HANG_GUARD only to end a hung run; no assertion depends on
how fast something happens.
"""

import calendar
import ctypes
import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

import emucan

SERVER = os.environ.get("OSTREL_SERVER", "")
DEVSIM = os.environ.get("OSTREL_DEVSIM", "")
SOURCE_DIR = os.environ.get("OSTREL_SOURCE_DIR", "")

# Sanitizer builds are slower; the guard only has to outlast a slow machine.
HANG_GUARD = float(os.environ.get("OSTREL_HANG_GUARD", "60"))
HTTP_PORT = 8080
CARBON_PORT = 2003
CARBON_QUERY_PORT = 7002

# Field-bus identifier fields.
EFF = emucan.EFF_FLAG
BOX_ID = 127
QUICK_INFO = 0x3FF0
IPCONFIG1 = 0x100
IPCONFIG2 = 0x110
ID_TYPE_ERROR = 3
ID_TYPE_PDO = 4

SANITIZER_MARKS = ("ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "ERROR: ThreadSanitizer",
                   "ERROR: LeakSanitizer", "runtime error:")

_libc = ctypes.CDLL("libc.so.6", use_errno=True)
_PR_SET_PDEATHSIG = 1


def _die_with_test():
    """preexec_fn: the child is killed when the test process goes away, so that a
    crashed or timed-out test leaves nothing running in the sandbox. Children are
    started from the main thread only (the signal follows the creating thread)."""
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


def wait_until(probe, what, guard=None, interval=0.1, describe=None):
    """Calls probe until it returns something true and returns that; fails with
    what (and describe(), if given) when the hang guard runs out."""
    deadline = time.monotonic() + (guard or HANG_GUARD)
    while True:
        last = probe()
        if last:
            return last
        if time.monotonic() > deadline:
            seen = f"; seen: {describe()!r}" if describe else ""
            raise AssertionError(f"gave up waiting for {what}{seen}")
        time.sleep(interval)


def require_sandbox():
    if os.environ.get("OSTREL_SANDBOX") != "1":
        raise RuntimeError("starts the real server on a board: run it inside tools/sandbox/run-in-sandbox.sh "
                           "(CTest starts it there)")
    for path, name in ((SERVER, "OSTREL_SERVER"), (DEVSIM, "OSTREL_DEVSIM")):
        if not os.access(path, os.X_OK):
            raise RuntimeError(f"{name}={path!r} is not an executable")


DIGEST_REALM = "ostrelbox"


def write_htdigest(path, passwords, realm=DIGEST_REALM):
    """An htdigest file of the users and passwords given (a dict), as htdigest(1) writes it."""
    with open(path, "w") as f:
        for user, password in passwords.items():
            ha1 = hashlib.md5(f"{user}:{realm}:{password}".encode()).hexdigest()
            f.write(f"{user}:{realm}:{ha1}\n")


def digest_authorization(user, password, method, uri, nonce, nc, realm=DIGEST_REALM, cnonce="c0ffee"):
    """The Authorization header's value a browser sends for one request (qop=auth)."""
    ha1 = hashlib.md5(f"{user}:{realm}:{password}".encode()).hexdigest()
    ha2 = hashlib.md5(f"{method}:{uri}".encode()).hexdigest()
    response = hashlib.md5(f"{ha1}:{nonce}:{nc}:{cnonce}:auth:{ha2}".encode()).hexdigest()
    return (f'Digest username="{user}", realm="{realm}", nonce="{nonce}", uri="{uri}", '
            f'response="{response}", qop=auth, nc={nc}, cnonce="{cnonce}"')


def local_literal(epoch):
    """The box's local time of epoch read as if it were UTC: what the server sends
    to Graphite as the time of a value."""
    return calendar.timegm(time.localtime(epoch))


def parse_box_time(text):
    """Whole seconds of a 'YYYY-MM-DD HH:MM:SS[.ffffff]' text of the box, read
    literally as UTC."""
    return calendar.timegm(time.strptime(text.split(".")[0], "%Y-%m-%d %H:%M:%S"))


# ---------------------------------------------------------------------------
# Frames
# ---------------------------------------------------------------------------

def frame_id(device, id_type=ID_TYPE_PDO, loop=0, obj=0, request=True):
    """CAN identifier word (extended-frame flag set) of a field-bus message."""
    return EFF | id_type << 24 | loop << 22 | obj << 8 | (0x80 if request else 0) | device


def fields(frame):
    ident = frame.can_id & emucan.EFF_MASK
    return {"device": ident & 0x7F, "request": bool(ident & 0x80), "obj": (ident >> 8) & 0x3FFF,
            "loop": (ident >> 22) & 3, "id_type": (ident >> 24) & 0x1F}


def is_message(frame, device, id_type, obj=None, loop=None, request=False):
    if not frame.is_extended or frame.is_error:
        return False
    f = fields(frame)
    return (f["device"] == device and f["id_type"] == id_type and f["request"] == request and
            (obj is None or f["obj"] == obj) and (loop is None or f["loop"] == loop))


def _temp11(word):
    value = word & 0x7FF
    return value - 0x800 if value & 0x400 else value


def quick_info_fields(data):
    """The quick-info payload as the control loop publishes it (texts)."""
    if len(data) != 8:
        data = bytes(8)
    w0 = data[0] | data[1] << 8
    w1 = data[2] | data[3] << 8
    bit = lambda byte, n: "1" if data[byte] >> n & 1 else "0"
    return {
        "RTemp": "%0.1f" % (_temp11(w0) / 10.0), "RTemp_Exist": bit(1, 3), "RTemp_Err": bit(1, 4),
        "RTemp_Info": bit(1, 5), "Reg_Err": bit(1, 6), "Reg_Info": bit(1, 7),
        "DTemp": "%0.1f" % (_temp11(w1) / 10.0), "DTemp_Exist": bit(3, 3), "DTemp_Err": bit(3, 4),
        "DTemp_Info": bit(3, 5), "SV_Out": "100" if data[3] >> 6 & 1 else "0", "SV_Exist": bit(3, 7),
        "DV_Out": str(data[4] & 0x7F), "DV_Exist": bit(4, 7), "HG_Out": str(data[5] & 0x7F),
        "HG_Exist": bit(5, 7),
        "QInfo": {"DV_Err": bit(6, 0), "DV_Info": bit(6, 1), "HG_Err": bit(6, 2), "HG_Info": bit(6, 3),
                  "SV_Err": bit(6, 4), "SV_Info": bit(6, 5), "Op_Mode": str(data[6] >> 6 & 3)},
        "SollTemp": "%0.1f" % (data[7] * 0.5),
    }


class Bus:
    """The test's own node on the emulated bus. A reader thread keeps every frame
    with the wall-clock time it arrived, so tests can wait for frames and look at
    the history (and the node's queue never fills up and slows the bus down)."""

    def __init__(self, bus_dir):
        self.node = emucan.Node(bus_dir)
        self.frames = []  # (time.time() at arrival, emucan.Frame)
        self.cond = threading.Condition()
        self._stop = False
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        while not self._stop:
            frame = self.node.recv(timeout=0.2)
            if frame is not None:
                with self.cond:
                    self.frames.append((time.time(), frame))
                    self.cond.notify_all()

    def mark(self):
        """Index of the next frame to arrive."""
        with self.cond:
            return len(self.frames)

    def wait(self, predicate, since=0, what="a frame", guard=None):
        """First frame at or after index since that satisfies predicate:
        (index, arrival time, frame)."""
        deadline = time.monotonic() + (guard or HANG_GUARD)
        index = since
        with self.cond:
            while True:
                while index < len(self.frames):
                    when, frame = self.frames[index]
                    if predicate(frame):
                        return index, when, frame
                    index += 1
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {what} on the bus")
                self.cond.wait(left)

    def since(self, index, predicate=lambda f: True):
        with self.cond:
            return [(i, w, f) for i, (w, f) in enumerate(self.frames[index:], index) if predicate(f)]

    def send(self, can_id, data=b""):
        return self.node.send(can_id, bytes(data))

    def request(self, can_id, data, answer, what):
        """Sends a request and waits for the first frame after it that answer() accepts."""
        start = self.mark()
        self.send(can_id, data)
        return self.wait(answer, since=start, what=what)[2]

    def close(self):
        self._stop = True
        self._thread.join(timeout=5)
        self.node.close()


# ---------------------------------------------------------------------------
# Processes
# ---------------------------------------------------------------------------

class Carbon:
    """A real carbon-cache (Debian's graphite-carbon) with its own storage."""

    def __init__(self, base, port=CARBON_PORT, query_port=CARBON_QUERY_PORT, retentions="10s:1d,60s:30d"):
        self.base = base
        self.port = port
        self.storage = os.path.join(base, "storage")
        self.whisper_dir = os.path.join(self.storage, "whisper")
        self.conf = os.path.join(base, "carbon.conf")
        os.makedirs(os.path.join(base, "log"), exist_ok=True)
        with open(self.conf, "w") as f:
            f.write(carbon_conf(base, port, query_port))
        with open(os.path.join(base, "storage-schemas.conf"), "w") as f:
            f.write(f"[ostrel]\npattern = .*\nretentions = {retentions}\n")
        self.log = open(os.path.join(base, "carbon.out"), "w")
        self.proc = subprocess.Popen(["carbon-cache", f"--config={self.conf}", "--debug", "start"],
                                     stdout=self.log, stderr=subprocess.STDOUT, preexec_fn=_die_with_test,
                                     env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        wait_until(self._listening, "carbon-cache to listen")

    def _listening(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"carbon-cache ended with {self.proc.returncode}; see {self.log.name}")
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def path_of(self, metric):
        return os.path.join(self.whisper_dir, *metric.split(".")) + ".wsp"

    def points(self, metric, since):
        """Stored (slot time, value) pairs of metric from since on (None slots left out)."""
        import whisper  # Debian's python3-whisper
        path = self.path_of(metric)
        if not os.path.exists(path):
            return []
        (start, _end, step), values = whisper.fetch(path, since)
        return [(start + i * step, v) for i, v in enumerate(values) if v is not None]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=HANG_GUARD)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def carbon_conf(base, port, query_port):
    """carbon.conf of a private carbon-cache: everything below base, loopback only,
    no tags (they would post to a graphite-web that is not there)."""
    storage = os.path.join(base, "storage")
    return f"""[cache]
STORAGE_DIR = {storage}/
LOCAL_DATA_DIR = {storage}/whisper/
WHITELISTS_DIR = {storage}/lists/
LOG_DIR = {base}/log/
PID_DIR = {base}/
ENABLE_LOGROTATION = False
MAX_CACHE_SIZE = inf
MAX_UPDATES_PER_SECOND = 500
MAX_CREATES_PER_MINUTE = inf
LINE_RECEIVER_INTERFACE = 127.0.0.1
LINE_RECEIVER_PORT = {port}
ENABLE_UDP_LISTENER = False
PICKLE_RECEIVER_INTERFACE = 127.0.0.1
PICKLE_RECEIVER_PORT = 0
CACHE_QUERY_INTERFACE = 127.0.0.1
CACHE_QUERY_PORT = {query_port}
LOG_LISTENER_CONNECTIONS = False
LOG_UPDATES = False
LOG_CREATES = True
ENABLE_TAGS = False
"""


class Control:
    """Client of the simulator's control socket."""

    def __init__(self, path):
        wait_until(lambda: os.path.exists(path), "the simulator's control socket")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(HANG_GUARD)
        self.sock.connect(path)
        self.buf = b""
        self.lock = threading.Lock()

    def __call__(self, line):
        with self.lock:
            self.sock.sendall(line.encode() + b"\n")
            lines = []
            while True:
                while b"\n" not in self.buf:
                    chunk = self.sock.recv(4096)
                    if not chunk:
                        raise AssertionError("the simulator's control socket closed")
                    self.buf += chunk
                text, self.buf = self.buf.split(b"\n", 1)
                lines.append(text.decode())
                if text.startswith(b"ok"):
                    return lines[:-1]
                if text.startswith(b"error:"):
                    raise AssertionError(f"simulator refused {line!r}: {text.decode()}")

    def close(self):
        self.sock.close()


class DevSim:
    """ostrel-devsim on the bus, driven through its control socket."""

    def __init__(self, base, bus_dir, devices, alive_ms=1000, extra=()):
        os.makedirs(base, exist_ok=True)
        self.ctl_path = os.path.join(base, "devsim.ctl")
        self.log = open(os.path.join(base, "devsim.log"), "w")
        args = [DEVSIM, "--bus-dir", bus_dir, "--control", self.ctl_path, "--alive-period", str(alive_ms)]
        for spec in devices:
            args += ["--device", spec]
        self.proc = subprocess.Popen(args + list(extra), stdout=self.log, stderr=subprocess.STDOUT,
                                     preexec_fn=_die_with_test)
        self.control = Control(self.ctl_path)

    def __call__(self, line):
        return self.control(line)

    def status(self, addr):
        """{'online': bool, 'errflag': '0'|'1', ..., 'loops': [{'temp': '20.0', ...}]} of one device."""
        lines = self.control(f"status {addr}")
        head = lines[0].split()
        device = {"online": head[2] == "online"}
        device.update(kv.split("=", 1) for kv in head[3:] if "=" in kv)
        device["loops"] = [dict(kv.split("=", 1) for kv in line.split()[2:]) for line in lines[1:]]
        return device

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.control("quit")
                self.proc.wait(timeout=HANG_GUARD)
            except (AssertionError, OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        self.control.close()
        self.log.close()


class HttpError(Exception):
    def __init__(self, status, body):
        super().__init__(f"HTTP {status}: {body!r}")
        self.status = status
        self.body = body


class Server:
    """The real ostrelserver with every file it writes below one directory."""

    def __init__(self, base, bus_dir, port=HTTP_PORT, carbon_port=None, env=None, binary=None, server_options=None,
                 history_options=None):
        self.base = base
        self.binary = binary or SERVER
        self.port = port
        self.url = f"http://127.0.0.1:{port}"
        self.log_dir = os.path.join(base, "log")
        self.store_dir = os.path.join(base, "pstore")
        self.store_file = os.path.join(self.store_dir, "ostrel_pstore.xml")
        self.errlist_dir = os.path.join(base, "errlist")
        self.history_file = os.path.join(base, "history", "history.db")
        www = os.path.join(base, "www")
        for d in (self.log_dir, www):
            os.makedirs(d, exist_ok=True)
        with open(os.path.join(www, "index.html"), "w") as f:
            f.write("<html>ostrel system test</html>\n")
        files = lambda *p: os.path.join(base, "files", *p)
        config = {
            "logconf": os.path.join(SOURCE_DIR, "config", "log.conf"),
            "server": dict({"docroot": www, "listen": str(port)}, **(server_options or {})),
            "propertystore": {"filepath": self.store_dir, "filename": "ostrel_pstore.xml"},
            "platform": {"canbus": {"0": {"emulation": bus_dir}}},
            "errlist": {"dir": self.errlist_dir},
            "history": dict({"dir": os.path.dirname(self.history_file)}, **(history_options or {})),
            "files": {"config": {"system": {"root": files("config", "system")},
                                 "user": {"root": files("config", "user")}},
                      "update": {"root": files("update")}, "syslog": {"root": files("syslog")},
                      "applog": {"root": self.log_dir}},
            # Without a carbon-cache: a port nobody listens on, refused at once.
            "logclient": {"host": "127.0.0.1", "port": str(carbon_port or 9)},
        }
        self.config = os.path.join(base, "ostrelserver.conf")
        with open(self.config, "w") as f:
            json.dump(config, f, indent=2)
        self.env = dict(os.environ, OSTREL_LOG_DIR=self.log_dir,
                        TSAN_OPTIONS=os.environ.get("TSAN_OPTIONS", "second_deadlock_stack=1"))
        self.env.update(env or {})
        self.proc = None
        self.runs = 0

    # -- process ------------------------------------------------------------------
    def start(self):
        """Starts the process and waits until it serves the API."""
        self.stdout = open(os.path.join(self.base, f"server-{self.runs}.out"), "w")
        self.stderr_path = os.path.join(self.base, f"server-{self.runs}.err")
        self.runs += 1
        self.proc = subprocess.Popen([self.binary, f"--config={self.config}"], stdout=self.stdout,
                                     stderr=subprocess.PIPE, text=True, env=self.env, preexec_fn=_die_with_test)
        self.stderr_lines = []
        self._stderr_cond = threading.Condition()
        self._reader = threading.Thread(target=self._read_stderr, args=(self.proc, self.stderr_path), daemon=True)
        self._reader.start()
        self.wait_serving()
        return self

    def _read_stderr(self, proc, path):
        with open(path, "w") as copy:
            for line in proc.stderr:
                copy.write(line)
                copy.flush()
                with self._stderr_cond:
                    self.stderr_lines.append(line.rstrip("\n"))
                    self._stderr_cond.notify_all()
        proc.stderr.close()
        with self._stderr_cond:
            self.stderr_lines.append(None)
            self._stderr_cond.notify_all()

    def wait_stderr(self, text, since=0):
        """Index of the first stderr line equal to text at or after index since."""
        deadline = time.monotonic() + HANG_GUARD
        with self._stderr_cond:
            while True:
                for i in range(since, len(self.stderr_lines)):
                    if self.stderr_lines[i] is None:
                        raise AssertionError(f"server ended before printing {text!r}")
                    if self.stderr_lines[i] == text:
                        return i
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"server did not print {text!r}; stderr: {self.stderr_lines[-20:]}")
                self._stderr_cond.wait(left)

    def stderr_mark(self):
        with self._stderr_cond:
            return len(self.stderr_lines)

    def wait_serving(self):
        def probe():
            if self.proc.poll() is not None:
                raise AssertionError(f"server ended with {self.proc.returncode}; stderr: {self.stderr_tail()}")
            try:
                return self.request("GET", "/api")[0] == 200
            except (urllib.error.URLError, ConnectionError, socket.timeout, HttpError):
                return False
        wait_until(probe, "the server to serve /api")

    def terminate(self, sig=signal.SIGTERM):
        """Sends sig and waits for the exit; returns the exit status."""
        self.proc.send_signal(sig)
        return self.wait_exit()

    def wait_exit(self):
        try:
            rc = self.proc.wait(timeout=HANG_GUARD)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError(f"server did not end; stderr: {self.stderr_tail()}")
        self._reader.join(timeout=HANG_GUARD)
        self.stdout.close()
        return rc

    def stop(self):
        """Ends the process whatever state it is in (cleanup)."""
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=HANG_GUARD)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(timeout=HANG_GUARD)
        if not self.stdout.closed:
            self.stdout.close()

    def restart(self):
        """A new process on the same files (the box powered off and on)."""
        rc = self.terminate()
        if rc != 0:
            raise AssertionError(f"server ended with {rc} on SIGTERM; stderr: {self.stderr_tail()}")
        return self.start()

    def stderr_tail(self, n=30):
        return [line for line in self.stderr_lines[-n:] if line is not None]

    def sanitizer_reports(self):
        """Lines of sanitizer reports in every stderr this server has written."""
        found = []
        for i in range(self.runs):
            path = os.path.join(self.base, f"server-{i}.err")
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    found += [line.rstrip() for line in f if any(m in line for m in SANITIZER_MARKS)]
        return found

    def log_text(self):
        path = os.path.join(self.log_dir, "ostrelserver.log")
        with open(path, errors="replace") as f:
            return f.read()

    # -- HTTP ---------------------------------------------------------------------
    def request(self, method, path, form=None):
        """(status, body text) of one request; a form goes as a url-encoded body."""
        status, _, body = self.request_with_headers(method, path, form)
        return status, body

    def request_with_headers(self, method, path, form=None):
        """(status, response headers, body text) of one request, as request()."""
        data = None
        headers = {}
        if form is not None:
            data = "&".join(f"{k}={v}" for k, v in form.items()).encode()
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        req = urllib.request.Request(self.url + path, data=data, method=method, headers=headers)
        try:
            with urllib.request.urlopen(req, timeout=HANG_GUARD) as response:
                return response.status, response.headers, response.read().decode()
        except urllib.error.HTTPError as e:
            body = e.read().decode(errors="replace")
            e.close()
            return e.code, e.headers, body

    def get(self, path):
        status, body = self.request("GET", path)
        if status != 200:
            raise HttpError(status, body)
        return json.loads(body)

    def post(self, path, form):
        status, body = self.request("POST", path, form)
        if status != 200:
            raise HttpError(status, body)
        return json.loads(body)

    # -- resources --------------------------------------------------------------------
    def require_devicemanager(self):
        children = [c["id"] for c in self.get("/api/v1")] if self._has_v1() else []
        if "devicemanager" not in children:
            raise AssertionError("the server has no /api/v1/devicemanager: the service assembly "
                                 f"(property store, CAN subsystem, resource tree) is missing; /api/v1 lists {children}")

    def _has_v1(self):
        return self.request("GET", "/api/v1")[0] == 200

    def devices(self):
        """{id: entry} of the aggregated device list."""
        return {d["id"]: d for d in self.get("/api/v1/devicemanager/devices")}

    def device(self, addr):
        return self.devices().get(str(addr))

    def wait_device(self, addr, what, check):
        """Waits until device addr is listed and check(entry) holds; returns the entry."""
        def probe():
            entry = self.device(addr)
            return entry if entry is not None and check(entry) else None
        return wait_until(probe, f"device {addr} {what}", describe=self.devices_brief)

    def wait_state(self, addr, state):
        return self.wait_device(addr, f"in state {state}", lambda e: e["state"] == state)

    def wait_gone(self, addr):
        wait_until(lambda: str(addr) not in self.devices(), f"device {addr} to leave the list",
                   describe=self.devices_brief)

    def devices_brief(self):
        return {k: v["state"] for k, v in self.devices().items()}

    def set_device_timeout(self, seconds):
        """Alive timeout of every device; note that this also saves the device list."""
        result = self.post("/api/v1/devicemanager/props", {"device_connection_timeout_in_seconds": seconds})
        assert result == {"status": "Setting properties was successful!"}, result

    def save_devices(self):
        return self.get("/api/v1/devicemanager/ops/save_devices")

    def send_message(self, addr, id_type, loop, obj, payload=""):
        form = {"id_type": id_type, "control_loop": loop, "id": obj, "payload": payload,
                "payload_length": len(payload) // 2}
        return self.post(f"/api/v1/devicemanager/devices/{addr}/ops/send_message", form)


class SystemTest(unittest.TestCase):
    """A private directory, a bus, and helpers that stop everything they start."""

    def setUp(self):
        require_sandbox()
        # Short: the bus's socket paths must fit into a sockaddr_un.
        self.work = tempfile.mkdtemp(prefix="ostrel-sys.", dir="/tmp")
        with open(os.path.join(self.work, "TEST"), "w") as f:
            f.write(self.id() + "\n")
        self.bus_dir = os.path.join(self.work, "bus")
        os.makedirs(self.bus_dir)
        self.servers = []
        self.sims = []

    def tearDown(self):
        outcome = getattr(self, "_outcome", None)
        failed = outcome is not None and not getattr(outcome, "success", True)
        if failed:
            self.dump_diagnostics()

    def dump_diagnostics(self):
        out = sys.stderr
        print(f"\n--- files of the failed test are kept in {self.work}", file=out)
        for server in self.servers:
            if server.proc is not None:
                print("--- server stderr (tail):", *server.stderr_tail(20), sep="\n  ", file=out)
            try:
                lines = server.log_text().splitlines()[-40:]
                print("--- server log (tail):", *lines, sep="\n  ", file=out)
            except OSError:
                pass

    def start_server(self, name="server", **kwargs):
        server = Server(os.path.join(self.work, name), self.bus_dir, **kwargs)
        self.servers.append(server)
        self.addCleanup(self.check_sanitizers, server)
        self.addCleanup(server.stop)
        server.start()
        return server

    def check_sanitizers(self, server):
        reports = server.sanitizer_reports()
        self.assertEqual(reports, [], f"sanitizer reports in the server's stderr ({server.base})")

    def start_sim(self, devices, alive_ms=1000, extra=(), name="devsim"):
        sim = DevSim(os.path.join(self.work, name), self.bus_dir, devices, alive_ms, extra)
        self.sims.append(sim)
        self.addCleanup(sim.stop)
        return sim

    def open_bus(self):
        bus = Bus(self.bus_dir)
        self.addCleanup(bus.close)
        return bus

    def start_carbon(self):
        carbon = Carbon(os.path.join(self.work, "carbon"))
        self.addCleanup(carbon.stop)
        return carbon

    def doCleanups(self):
        # The work directory stays for a failed test (see dump_diagnostics).
        result = super().doCleanups()
        outcome = getattr(self, "_outcome", None)
        if outcome is not None and getattr(outcome, "success", False) and os.path.isdir(self.work):
            shutil.rmtree(self.work, ignore_errors=True)
        return result
