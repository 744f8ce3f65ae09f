#!/usr/bin/python3
"""Stand-in for the box while developing the browser application.

Serves the built application (web/dist) and answers the REST API under /api
with simulated devices and their history, settings and file areas, in the
shapes the box uses:
every value a string, lists as JSON arrays, an empty result as [], fixed text
bodies for errors, form fields and query parameters taken without
percent-decoding, POST only with the exact form content type.

    /usr/bin/python3 web/devserver/server.py [--port 8080] [--docroot web/dist]
                     [--files DIR] [--scenario demo|e2e]
                     [--login admin:secret:full,reader:secret:read]

The box's event log and alarms follow the simulated devices: a device made
silent is lost after the alive timeout, all devices silent make the bus silent
(one alarm), loop fault flags and new errors raise alarms. With --login every
request needs an HTTP digest login, read-only users may change nothing.

Test hooks (not part of the box): POST /__stub/<action>?... changes the
simulation, see Stub.control().
"""

import argparse
import csv
import email.utils
import hashlib
import io
import http.server
import json
import math
import os
import random
import re
import shutil
import socketserver
import sys
import tempfile
import threading
import time
import uuid
from datetime import datetime, timedelta

ID_TYPES = [
    "notification", "busy", "extended communication", "error", "process data object",
    "list (process data object)", "information (process data object)", "clear text",
]
QUICK_INFO_ID = 16368
# the quick-info flags that are faults (the *_Info bits only inform)
FAULT_FLAGS = ("RTemp_Err", "DTemp_Err", "Reg_Err", "DV_Err", "HG_Err", "SV_Err")
EVENT_DEPTH = 10000
BOX_TIME = "%Y-%m-%d %H:%M:%S"


class HttpError(Exception):
    def __init__(self, status, text=None):
        super().__init__(status)
        self.status = status
        self.text = text  # the body instead of the status's fixed text


BODY = {400: "Bad Request", 401: "Unauthorized", 403: "Forbidden", 404: "Not Found", 500: "Internal Server Error",
        501: "Not Implemented", 504: "Gateway Time-out"}


# ---------------------------------------------------------------------------
# Devices


def temp_word(t):
    v = int(round(t * 10))
    v = max(-1024, min(1023, v))
    return v & 0x7FF


def wave(t, phase):
    """The shape of a loop's temperature: a few minutes' swing on a slow daily one."""
    x = t / 30.0 + phase
    return 1.6 * math.sin(x) + 0.8 * math.sin(2 * math.pi * t / 86400.0 + phase), x


class Loop:
    def __init__(self, base, has_dtemp=True, outputs=("SV", "DV", "HG")):
        self.base = base
        self.set_point = base
        self.has_dtemp = has_dtemp
        self.outputs = outputs
        self.phase = random.random() * 6.28
        self.flags = {}
        self.op_mode = 1
        self.timestamp = None  # datetime of the last "reception"
        self.values = None
        self.history = History()

    def values_at(self, t, noise):
        w, x = wave(t, self.phase)
        rtemp = self.set_point + w + noise
        dtemp = rtemp - 3.5 + 0.8 * math.cos(x * 0.7)
        return {
            "RTemp": rtemp, "DTemp": dtemp if self.has_dtemp else 0.0,
            "SV": 100 if rtemp < self.set_point else 0,
            "DV": max(0, min(100, int(50 + 40 * math.sin(x)))),
            "HG": max(0, min(100, int(30 + 25 * math.cos(x)))),
        }

    def sample(self, now):
        self.values = self.values_at(time.time(), random.uniform(-0.15, 0.15))
        self.timestamp = now
        self.history.record(self)

    def payload(self, values=None):
        v = values or self.values or {"RTemp": 0, "DTemp": 0, "SV": 0, "DV": 0, "HG": 0}
        f = self.flags
        w0 = temp_word(v["RTemp"]) | (1 << 11) | (f.get("RTemp_Err", 0) << 12) | (f.get("RTemp_Info", 0) << 13) \
            | (f.get("Reg_Err", 0) << 14) | (f.get("Reg_Info", 0) << 15)
        w1 = (temp_word(v["DTemp"]) if self.has_dtemp else 0) | ((1 if self.has_dtemp else 0) << 11) \
            | (f.get("DTemp_Err", 0) << 12) | (f.get("DTemp_Info", 0) << 13)
        if "SV" in self.outputs:
            w1 |= (1 << 15) | ((1 if v["SV"] else 0) << 14)
        b4 = ((v["DV"] & 0x7F) | 0x80) if "DV" in self.outputs else 0
        b5 = ((v["HG"] & 0x7F) | 0x80) if "HG" in self.outputs else 0
        b6 = f.get("DV_Err", 0) | (f.get("DV_Info", 0) << 1) | (f.get("HG_Err", 0) << 2) | (f.get("HG_Info", 0) << 3) \
            | (f.get("SV_Err", 0) << 4) | (f.get("SV_Info", 0) << 5) | ((self.op_mode & 3) << 6)
        b7 = int(round(self.set_point * 2)) & 0xFF
        return bytes([w0 & 0xFF, w0 >> 8, w1 & 0xFF, w1 >> 8, b4, b5, b6, b7])

    def raw(self, i):
        """A loop in the device list with loops: the cached payload as it came from the bus."""
        if self.timestamp is None:
            return {"id": str(i), "payload": "0" * 16, "timestamp": "not-a-date-time"}
        return {"id": str(i), "payload": self.payload().hex().upper(),
                "timestamp": self.timestamp.strftime("%Y-%m-%d %H:%M:%S.%f")}

    def json(self, values=None):
        """What the control-loop resource answers: decoded from the cached payload (or from values given)."""
        if values is not None:
            b = self.payload(values)
        elif self.timestamp is None:
            b = bytes(8)
        else:
            b = self.payload()
        w0 = b[0] | b[1] << 8
        w1 = b[2] | b[3] << 8

        def t11(w):
            x = w & 0x7FF
            if x & 0x400:
                x -= 0x800
            return "%0.1f" % (x / 10.0)

        bit = lambda v, n: "1" if (v >> n) & 1 else "0"
        ts = "not-a-date-time" if self.timestamp is None else self.timestamp.strftime("%Y-%m-%d %H:%M:%S.%f")
        return {
            "RTemp": t11(w0), "RTemp_Exist": bit(w0, 11), "RTemp_Err": bit(w0, 12), "RTemp_Info": bit(w0, 13),
            "Reg_Err": bit(w0, 14), "Reg_Info": bit(w0, 15),
            "DTemp": t11(w1), "DTemp_Exist": bit(w1, 11), "DTemp_Err": bit(w1, 12), "DTemp_Info": bit(w1, 13),
            "SV_Out": "100" if (w1 >> 14) & 1 else "0", "SV_Exist": bit(w1, 15),
            "DV_Out": str(b[4] & 0x7F), "DV_Exist": bit(b[4], 7),
            "HG_Out": str(b[5] & 0x7F), "HG_Exist": bit(b[5], 7),
            "QInfo": {
                "DV_Err": bit(b[6], 0), "DV_Info": bit(b[6], 1), "HG_Err": bit(b[6], 2), "HG_Info": bit(b[6], 3),
                "SV_Err": bit(b[6], 4), "SV_Info": bit(b[6], 5), "Op_Mode": str((b[6] >> 6) & 3),
            },
            "SollTemp": "%0.1f" % (b[7] * 0.5),
            "timestamp": ts,
        }


FAULT_FLAGS = ["RTemp_Err", "DTemp_Err", "Reg_Err", "DV_Err", "HG_Err", "SV_Err",
               "RTemp_Info", "DTemp_Info", "Reg_Info", "DV_Info", "HG_Info", "SV_Info"]
HIST_FIELDS = ["RTemp", "DTemp", "SollTemp", "SV_Out", "DV_Out", "HG_Out"]
RAW_STEP = 5  # s, the box's polling period
RAW_DEPTH = 3 * 3600  # s of 5 s values; older ranges are answered with minutes
RAW_SPAN = 2 * 3600  # s, the longest range answered with 5 s values
MAX_POINTS = 10080  # per loop and answer: 7 days of minutes
HIST_DAYS = 7


def hist_point(t, j):
    """A history point from what the control-loop resource answers (absent sensors and outputs are None)."""
    num = lambda k, exist, conv=float: conv(j[k]) if exist is None or j[exist] == "1" else None
    flags = dict(j, **j["QInfo"])
    return {
        "t": t,
        "RTemp": num("RTemp", "RTemp_Exist"), "DTemp": num("DTemp", "DTemp_Exist"), "SollTemp": num("SollTemp", None),
        "SV_Out": num("SV_Out", "SV_Exist", int), "DV_Out": num("DV_Out", "DV_Exist", int),
        "HG_Out": num("HG_Out", "HG_Exist", int),
        "faults": [f for f in FAULT_FLAGS if flags.get(f) == "1"],
    }


class History:
    """A loop's past: generated, deterministic 5 s values from `start` to `end` (epoch s) with
    `gaps` (intervals without a sample), then every value recorded while the stub runs."""

    def __init__(self):
        self.start = self.end = None
        self.gaps = []
        self.recorded = []  # hist_point dicts, oldest first
        self.minutes = {}  # cache of generated minutes: minute start -> aggregate or None

    def generate(self, start, end, gaps=()):
        self.start, self.end, self.gaps = start - start % RAW_STEP, end - end % RAW_STEP, list(gaps)
        self.minutes = {}

    def record(self, lp):
        t = int(lp.timestamp.timestamp())
        if self.recorded and t - self.recorded[-1]["t"] < RAW_STEP:
            return
        self.recorded.append(hist_point(t, lp.json()))
        # two hours more than the raw depth is plenty for a stub
        if len(self.recorded) > (RAW_DEPTH + 7200) // RAW_STEP:
            del self.recorded[0]

    def _past(self, lp, t):
        # the same values the loop would have reported: decoded from the payload it would have sent
        noise = ((t * 2654435761) % 1000) / 1000.0 * 0.3 - 0.15
        return hist_point(t, lp.json(lp.values_at(t, noise)))

    def _in_gap(self, t):
        return any(a <= t < b for a, b in self.gaps)

    def raw(self, lp, frm, to):
        out = []
        if self.start is not None:
            t = max(self.start, frm + (-frm) % RAW_STEP)
            while t <= min(to, self.end - 1):
                if not self._in_gap(t):
                    out.append(self._past(lp, t))
                t += RAW_STEP
        out.extend(p for p in self.recorded if frm <= p["t"] <= to)
        return out

    def minute_points(self, lp, frm, to):
        out = []
        m = frm - frm % 60
        while m <= to:
            if self.start is not None and m + 60 <= self.end:
                if m not in self.minutes:
                    self.minutes[m] = aggregate(m, self.raw(lp, m, m + 59))
                agg = self.minutes[m]
            else:
                agg = aggregate(m, self.raw(lp, m, m + 59))
            if agg:
                out.append(agg)
            m += 60
        return out


def aggregate(m, pts):
    if not pts:
        return None
    out = {"t": m, "faults": [f for f in FAULT_FLAGS if any(f in p["faults"] for p in pts)]}
    for k in HIST_FIELDS:
        vs = [p[k] for p in pts if p[k] is not None]
        out[k] = {"min": min(vs), "avg": round(sum(vs) / len(vs), 2), "max": max(vs)} if vs else None
    return out


def box_time(t):
    return datetime.fromtimestamp(t).strftime("%Y-%m-%d %H:%M:%S")


def parse_box_time(v, what):
    if re.match(r"^\d+$", v):
        return int(v)
    try:
        return int(datetime.strptime(v.replace("T", " "), "%Y-%m-%d %H:%M:%S").timestamp())
    except ValueError:
        raise HttpError(400, '"%s" is not a time: give "YYYY-MM-DD HH:MM:SS" or seconds since 1970' % what)


def csv_cell(v):
    return "" if v is None else str(v)


class Device:
    def __init__(self, addr, vendor=5, dtype=1, major=1, minor=5, loops=2, temperature=23.0, state="CONNECTED",
                 errors=None, answers=True):
        self.addr = addr
        self.name = "Device-%d" % addr
        self.vendor, self.dtype, self.major, self.minor = vendor, dtype, major, minor
        self.temperature = temperature
        self.state = state
        self.loops = [Loop(20.0 + 2 * i + addr % 5, has_dtemp=(i % 2 == 0)) for i in range(loops)]
        self.errors = list(errors or [])  # (date, text_id, addr)
        self.err_state = 1 if self.errors else 0
        self.answers = answers
        self.forgotten = False
        # silent: sends nothing any more (time it fell silent); the state it had before it was lost
        self.silent_since = None
        self.state_before_loss = None
        # entries of the device's own error memory, newest first: (month, day, hour, minute, second, addr, text)
        self.memory = [(3, 14, 9, 26, 55, 17, 4012), (3, 14, 8, 1, 5, 3, 2001)]

    def visible_loops(self):
        # the box drops the loops of a device whose alive messages stopped
        return [] if self.forgotten else self.loops

    def summary(self, with_loops=False):
        d = {
            "id": str(self.addr), "state": self.state, "vendor-id": str(self.vendor), "device-type": str(self.dtype),
            "software-version": "%d.%d" % (self.major, self.minor), "num-control-loops": str(len(self.visible_loops())),
        }
        if self.vendor == 5 and self.dtype == 1:
            d["temperature"] = str(int(self.temperature))
        d["err-state"] = str(self.err_state)
        if with_loops:
            d["err-count"] = str(len(self.errors))
            # the box's JSON writer renders an empty list as ""
            d["cloops"] = [lp.raw(i) for i, lp in enumerate(self.visible_loops())] or ""
        return d

    def props(self):
        return {
            "name": self.name, "device-id": str(self.addr), "vendor-id": str(self.vendor),
            "device-type": str(self.dtype), "software-version": "%d.%d" % (self.major, self.minor),
            "num-control-loops": str(len(self.loops)), "temperature": str(int(self.temperature)),
            "err-state": str(self.err_state),
        }


# ---------------------------------------------------------------------------
# File areas, with the box's validators

NAME_CHARS = re.compile(r"^[/A-Za-z0-9_]*$")


def file_validator(name, size):
    if name == "":
        return True
    dot, slash = name.rfind("."), name.rfind("/")
    if dot != -1 and (slash > dot or dot == slash + 1):
        return False
    if name.startswith(".") and "/" not in name:
        return False
    base, ext = (name, "") if dot == -1 else (name[:dot], name[dot + 1:])
    if base == "":
        return False
    return bool(NAME_CHARS.match(base) and NAME_CHARS.match(ext))


def update_validator(name, size):
    return name == "update.img" and size <= 100 * 1024 * 1024


AREAS = {
    "config/system": file_validator, "config/user": file_validator, "update": update_validator,
    "syslog": file_validator, "applog": file_validator,
}


def below(root, path):
    root = os.path.realpath(root)
    return path == root or path.startswith(root + os.sep)


# ---------------------------------------------------------------------------


class BoxLog:
    """The box's event log and alarms, as GET events / GET alarms answer them. Callers hold the stub's lock."""

    def __init__(self, box_now):
        self.box_now = box_now
        self.events = []  # oldest first
        self.seq = 0
        self.alarms = {}  # id -> alarm, in the order raised

    def event(self, kind, text, device="", cloop="", flag="", user=""):
        self.seq += 1
        self.events.append({"seq": self.seq, "time": self.box_now().strftime(BOX_TIME), "kind": kind,
                            "device": str(device), "cloop": str(cloop), "flag": flag, "text": text, "user": user})
        del self.events[:-EVENT_DEPTH]

    @staticmethod
    def alarm_id(kind, device="", cloop="", flag=""):
        return "/".join(str(p) for p in (kind, device, cloop, flag) if str(p) != "")

    def raise_alarm(self, kind, text, device="", cloop="", flag=""):
        aid = self.alarm_id(kind, device, cloop, flag)
        a = self.alarms.get(aid)
        if a and a["active"]:
            return
        self.alarms.pop(aid, None)
        self.alarms[aid] = {"id": aid, "kind": kind, "device": str(device), "cloop": str(cloop), "flag": flag,
                            "text": text, "raised": self.box_now().strftime(BOX_TIME), "cleared": "",
                            "acknowledged": "", "user": "", "active": True}

    def clear_alarm(self, kind, device="", cloop="", flag=""):
        a = self.alarms.get(self.alarm_id(kind, device, cloop, flag))
        if not a or not a["active"]:
            return
        a["active"] = False
        a["cleared"] = self.box_now().strftime(BOX_TIME)
        if a["acknowledged"]:
            del self.alarms[a["id"]]

    def active(self, kind):
        return any(a["active"] and a["kind"] == kind for a in self.alarms.values())

    def acknowledge(self, aid, user):
        if aid != "all" and aid not in self.alarms:
            raise HttpError(404)
        n = 0
        for a in list(self.alarms.values()):
            if (aid == "all" or a["id"] == aid) and not a["acknowledged"]:
                a["acknowledged"] = self.box_now().strftime(BOX_TIME)
                a["user"] = user
                n += 1
            if a["acknowledged"] and not a["active"]:
                del self.alarms[a["id"]]
        return n

    def alarm_list(self):
        # newest raised first; the times are fixed-width, and equal times keep the later raised first
        return {"alarms": [dict(a) for a in reversed(list(self.alarms.values()))]}

    def query(self, p):
        try:
            limit = int(p.get("limit", "200"))
            after = int(p.get("after", "0"))
        except ValueError:
            raise HttpError(400)
        if not 1 <= limit <= 1000:
            raise HttpError(400)
        since = p.get("since", "").replace("%20", " ").replace("+", " ").replace("T", " ")
        if since and re.match(r"^\d+$", since):
            since = datetime.fromtimestamp(int(since)).strftime(BOX_TIME)
        elif since and not re.match(r"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$", since):
            raise HttpError(400)
        out = [e for e in reversed(self.events) if e["seq"] > after and (not since or e["time"] >= since)]
        return out[:limit]

    def csv(self, events):
        buf = io.StringIO()
        w = csv.writer(buf, lineterminator="\r\n")
        w.writerow(["seq", "time", "kind", "device", "cloop", "flag", "user", "text"])
        for e in events:
            w.writerow([e["seq"], e["time"], e["kind"], e["device"], e["cloop"], e["flag"], e["user"], e["text"]])
        return buf.getvalue()


class DigestAuth:
    """HTTP digest login (MD5, qop=auth) as the box asks for it; a logout forgets the nonce it came with."""

    REALM = "ostrel"

    def __init__(self, spec):
        self.users = {}  # name -> (password, access)
        for item in spec.split(","):
            name, password, access = item.split(":")
            self.users[name] = (password, "read" if access == "read" else "full")
        self.nonces = set()

    def challenge(self):
        nonce = uuid.uuid4().hex
        self.nonces.add(nonce)
        return 'Digest realm="%s", qop="auth", nonce="%s", algorithm=MD5' % (self.REALM, nonce)

    @staticmethod
    def fields(header):
        return dict((k, v1 or v2) for k, v1, v2 in re.findall(r'(\w+)=(?:"([^"]*)"|([^\s,]*))', header))

    def check(self, method, header):
        """(user, access, nonce) of a valid login, else None."""
        if not header or not header.startswith("Digest "):
            return None
        f = self.fields(header[7:])
        user = self.users.get(f.get("username", ""))
        if not user or f.get("nonce") not in self.nonces:
            return None
        md5 = lambda t: hashlib.md5(t.encode()).hexdigest()
        ha1 = md5("%s:%s:%s" % (f["username"], self.REALM, user[0]))
        ha2 = md5("%s:%s" % (method, f.get("uri", "")))
        if f.get("qop"):
            want = md5(":".join([ha1, f["nonce"], f.get("nc", ""), f.get("cnonce", ""), f["qop"], ha2]))
        else:
            want = md5(":".join([ha1, f["nonce"], ha2]))
        return (f["username"], user[1], f["nonce"]) if want == f.get("response") else None


def parse_params(text):
    """The box's tokeniser: split at '&' and '=', keep exactly-two-part pieces, no decoding."""
    out = {}
    for piece in [p for p in (text or "").split("&") if p]:
        parts = [p for p in piece.split("=") if p]
        if len(parts) == 2:
            out[parts[0]] = parts[1]
    return out


class Stub:
    def __init__(self, files_root, scenario, login=None):
        self.lock = threading.RLock()
        self.scenario = scenario
        self.auth = DigestAuth(login) if login else None
        # the e2e scenario runs the box's timers ten times faster: a device is lost after a tenth of the timeout
        self.scale = 1.0 if scenario == "demo" else 0.1
        self.bus_silent_after = 10.0  # seconds without a frame from any device, before scaling
        self.restarting = False
        self.last_frame = time.time()
        self.files_root = files_root
        self.timeout = 30
        self.down_until = 0.0
        self.clock_offset = timedelta(0)
        self.eth = {"type": "static", "ip": "192.168.1.20", "subnet_mask": "255.255.255.0",
                    "broadcast": "192.168.1.255", "gateway": "192.168.1.1"}
        self.bitrate = 250000
        self.sync_timeout = 5.0 if scenario == "demo" else 1.0
        self.calls = []  # operations that change the box, for tests
        self.log = BoxLog(lambda: datetime.now() + self.clock_offset)
        self.log.event("app_started", "The application started.")
        random.seed(7)
        self.devices = {0: Device(0, 0, 0, 0, 0, loops=0, temperature=0, state="DISCONNECTED")}
        now = datetime.now()
        errs = [((now - timedelta(days=d, minutes=m)).strftime("%Y-%m-%d %H:%M:%S"), t, a)
                for d, m, t, a in [(0, 12, 4012, 17), (1, 3, 2001, 3), (2, 40, 4012, 17), (5, 0, 15, 120)]]
        self.devices[5] = Device(5, loops=2, temperature=23.9, errors=errs)
        self.devices[12] = Device(12, vendor=5, dtype=2, major=2, minor=13, loops=1, temperature=0)
        self.devices[9] = Device(9, loops=4, temperature=31.2, state="NEW")
        self.devices[3] = Device(3, loops=1, temperature=19.0, state="DISCONNECTED", answers=False)
        self.devices[5].loops[1].flags = {"RTemp_Info": 1, "HG_Err": 1}
        self.devices[12].loops[0].outputs = ("SV",)
        for d in self.devices.values():
            if d.state != "DISCONNECTED":
                for lp in d.loops:
                    lp.sample(now)
        self.devices[3].loops[0].sample(now - timedelta(minutes=7))
        self._seed_history(time.time())
        self.log.raise_alarm("device_lost", "Device 3 does not answer", 3)
        self.log.event("device_lost", "Device 3 lost: no alive message for %d s." % self.timeout, 3)
        self.fault_changes(self.devices[5], 1, {}, self.devices[5].loops[1].flags)
        self.log.raise_alarm("error_new", "Device 5 stored a new error", 5)
        self.log.event("error_stored", "Device 5 stored a new error (code 4012 at address 17).", 5)
        os.makedirs(files_root, exist_ok=True)
        for area in AREAS:
            os.makedirs(os.path.join(files_root, area), exist_ok=True)
        self._seed_files()
        threading.Thread(target=self._tick, daemon=True).start()

    def _seed_history(self, now):
        """7 days of past values; device 5 was off the bus twice (6 min 40 min ago, 2 h two days
        ago), device 3 fell silent 7 min ago and device 9 was found half an hour ago."""
        start = now - HIST_DAYS * 86400
        for addr, d in self.devices.items():
            first, last, gaps = start, now, []
            if addr == 5:
                gaps = [(now - 40 * 60, now - 34 * 60), (now - 2 * 86400 - 3 * 3600, now - 2 * 86400 - 3600)]
            elif addr == 3:
                last = now - 7 * 60
            elif addr == 9:
                first = now - 30 * 60
            g = [(a - a % RAW_STEP, b - b % RAW_STEP) for a, b in gaps]
            for lp in d.loops:
                lp.history.recorded = []
                lp.history.generate(first, last, g)

    def _seed_files(self):
        def put(rel, text, modified=None):
            p = os.path.join(self.files_root, rel)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            if not os.path.exists(p):
                with open(p, "w") as f:
                    f.write(text)
                if modified:
                    t = time.mktime(time.strptime(modified, "%Y-%m-%d %H:%M:%S"))
                    os.utime(p, (t, t))
        # a known size (24 bytes) and local time for the browser tests
        put("config/user/plant.json", '{"line": 3, "zones": 4}\n', "2026-12-31 23:59:58")
        put("config/user/recipes/recipe_1.json", '{"set": 21.5}\n')
        put("config/system/ostrel.json", '{"webserver": {"port": "8080"}}\n')
        put("config/system/log4cpp.properties", "log4cpp.rootCategory=INFO, A1\n")
        lines = ["%s INFO Application: started" % (datetime.now() - timedelta(seconds=60 - i)).strftime("%Y-%m-%d %H:%M:%S")
                 for i in range(40)]
        put("applog/ostrelserver.log", "\n".join(lines) + "\n")
        put("syslog/syslog", "Mar 14 09:00:01 box kernel: can0: bitrate 250000\n")
        put("syslog/messages", "Mar 14 09:00:02 box systemd[1]: Started ostrelserver.\n")
        put("syslog/dpkg.2.log", "hidden by the name rules\n")

    def _tick(self):
        """Every 5 s the box polls the quick infos; keep the cached values moving, and its timers running."""
        period = 5 if self.scenario == "demo" else 1
        next_sample = 0.0
        while True:
            time.sleep(0.25)
            with self.lock:
                t = time.time()
                if t >= next_sample:
                    next_sample = t + period
                    now = datetime.now()
                    for d in self.devices.values():
                        if d.state != "DISCONNECTED" and d.silent_since is None:
                            for lp in d.loops:
                                lp.sample(now)
                self.timers(t)

    def timers(self, t):
        """The alive timeout, the bus watch and the end of a restart."""
        if self.restarting and not self.down():
            self.restarting = False
            self.log.event("app_started", "The application started.")
        if self.down():
            return
        talking = [d for d in self.devices.values() if d.addr != 0 and d.state != "DISCONNECTED" and d.silent_since is None]
        if talking:
            self.last_frame = t
            if self.log.active("bus_silent"):
                self.log.clear_alarm("bus_silent")
                self.log.event("bus_back", "The field bus carries frames again.")
        elif t - self.last_frame > self.bus_silent_after * self.scale and not self.log.active("bus_silent") \
                and any(d.addr != 0 for d in self.devices.values()):
            self.log.raise_alarm("bus_silent", "The field bus is silent: no device sends anything")
            self.log.event("bus_silent", "The field bus is silent: no frame from any device for %d s."
                           % round(self.bus_silent_after))
        for d in self.devices.values():
            if d.silent_since is not None and d.state != "DISCONNECTED" and t - d.silent_since > self.timeout * self.scale:
                self.lose(d)

    def lose(self, d):
        d.state_before_loss = d.state
        d.state = "DISCONNECTED"
        d.forgotten = True
        self.log.event("device_lost", "Device %d lost: no alive message for %d s." % (d.addr, self.timeout), d.addr)
        # devices lost with the whole bus are that one alarm
        if not self.log.active("bus_silent"):
            self.log.raise_alarm("device_lost", "Device %d does not answer" % d.addr, d.addr)

    def back(self, d):
        d.silent_since = None
        if d.state == "DISCONNECTED":
            d.state = d.state_before_loss or "CONNECTED"
            d.forgotten = False
            for lp in d.loops:
                lp.sample(datetime.now())
            self.log.event("device_back", "Device %d is back." % d.addr, d.addr)
        self.log.clear_alarm("device_lost", d.addr)

    def fault_changes(self, d, loop, before, after):
        for f in FAULT_FLAGS:
            was, now = bool(before.get(f)), bool(after.get(f))
            if now and not was:
                self.log.event("loop_fault_raised", "Device %d loop %d: %s raised." % (d.addr, loop, f), d.addr, loop, f)
                self.log.raise_alarm("loop_fault", "Device %d loop %d: %s" % (d.addr, loop, f), d.addr, loop, f)
            elif was and not now:
                self.log.event("loop_fault_cleared", "Device %d loop %d: %s cleared." % (d.addr, loop, f), d.addr, loop, f)
                self.log.clear_alarm("loop_fault", d.addr, loop, f)

    def changed(self, text, user):
        self.log.event("settings_changed", text, user=user)

    # -- helpers

    def down(self):
        return time.time() < self.down_until

    def restart(self, seconds):
        self.log.event("app_restarting", "The application restarts.")
        self.restarting = True
        self.down_until = time.time() + seconds

    def device(self, seg):
        try:
            return self.devices[int(seg)]
        except (ValueError, KeyError):
            raise HttpError(404)

    # -- dispatch

    def handle(self, method, segs, params, form_ok, body_path=None, headers=None, login=None):
        """Returns ('json', obj) | ('file', path) | ('status', code) | ('text', body, content type).

        login: (user, access, nonce) when the stub asks for logins."""
        if segs and segs[0] == "api":
            segs = segs[1:]
        if not segs:
            return self.listing(["v1"], method)
        if segs[0] != "v1":
            raise HttpError(404)
        s = segs[1:]
        if method == "POST" and not form_ok:
            # the box checks the content type only after finding the node
            self.walk(s)
            raise HttpError(400)
        with self.lock:
            self.user, self.access, self.nonce = login or ("", "full", None)
            if self.auth and self.access == "read" and self.changes(method, s, params):
                raise HttpError(403)
            return self.route(method, s, params, body_path, headers or {})

    @staticmethod
    def changes(method, s, params):
        """As the box judges a request of a read-only user; logging out is no change."""
        if s[:3] == ["session", "ops", "logout"]:
            return False
        if method not in ("GET", "HEAD"):
            return True
        return "ops" in s[:-1] or (s[-1:] == ["props"] and bool(params))

    def walk(self, s):
        known = re.compile(r"^(devicemanager(/(devices(/\d+(/(props|cloops(/\d(/history)?)?|history|errlist|ops(/(send_message|errlist_reset|errlist_clear))?))?)?|props|ops(/save_devices)?))?|system(/(ops(/reboot)?|network(/devices(/(eth0|can0)(/props)?)?)?|datetime(/props)?))?|files(/(config(/(system|user))?|update|syslog|applog))?|events|alarms(/ops(/acknowledge)?)?|session(/ops(/logout)?)?)?$")
        if not known.match("/".join(s)):
            raise HttpError(404)
        if len(s) >= 3 and s[0] == "devicemanager" and s[1] == "devices":
            self.device(s[2])

    def listing(self, ids, method):
        if method != "GET":
            raise HttpError(500)
        return ("json", [{"id": i} for i in sorted(ids)])

    def route(self, method, s, p, body_path, headers):
        self.walk(s)
        path = "/".join(s)
        if path == "":
            return self.listing(["devicemanager", "files", "system"], method)
        if path == "devicemanager":
            return self.listing(["devices", "ops", "props"], method)
        if path == "devicemanager/ops":
            return self.listing(["save_devices"], method)
        if s[0] in ("events", "alarms", "session"):
            return self.log_route(method, path, p, headers)
        if path == "devicemanager/ops/save_devices":
            if method != "GET":
                raise HttpError(500)
            for d in self.devices.values():
                if d.state == "NEW":
                    d.state = "CONNECTED"
                    self.log.event("device_saved", "Device %d saved: it stays known after a restart." % d.addr, d.addr,
                                   user=self.user)
            self.calls.append(("save_devices",))
            return ("json", [])
        if path == "devicemanager/props":
            if method == "GET" and not p:
                return ("json", {"device_connection_timeout_in_seconds": str(self.timeout)})
            if method not in ("GET", "POST"):
                raise HttpError(500)
            v = p.get("device_connection_timeout_in_seconds", "")
            if not re.match(r"^\d+$", v):
                raise HttpError(400)
            self.timeout = int(v)
            self.calls.append(("timeout", self.timeout))
            self.changed("Alive timeout set to %d s." % self.timeout, self.user)
            return ("json", {"status": "Setting properties was successful!"})
        if path == "devicemanager/devices":
            if method != "GET":
                raise HttpError(500)
            with_loops = "cloops" in p
            return ("json", [self.devices[k].summary(with_loops) for k in sorted(self.devices, key=lambda x: str(x))])
        if s[:2] == ["devicemanager", "devices"]:
            return self.device_route(method, self.device(s[2]), s[3:], p, headers)
        if path == "system":
            return self.listing(["datetime", "network", "ops"], method)
        if path == "system/ops":
            return self.listing(["reboot"], method)
        if path == "system/ops/reboot":
            if method != "GET":
                raise HttpError(500)
            self.calls.append(("reboot",))
            self.restart(12 if self.scenario == "demo" else 4)
            return ("json", [])
        if path in ("system/network", "system/network/devices"):
            return self.listing(["devices"] if path == "system/network" else ["can0", "eth0"], method)
        if path in ("system/network/devices/eth0", "system/network/devices/can0", "system/datetime"):
            return self.listing(["props"], method)
        if path == "system/network/devices/eth0/props":
            if method == "GET" and not p:
                if self.eth["type"] == "disabled":
                    raise HttpError(500)
                return ("json", dict(self.eth))
            if method not in ("GET", "POST"):
                raise HttpError(500)
            return self.set_eth(p)
        if path == "system/network/devices/can0/props":
            if method == "GET" and not p:
                return ("json", {"status": "This feature has not yet been implemented!"})
            if method not in ("GET", "POST"):
                raise HttpError(500)
            try:
                b = int(p.get("bitrate", "0"))
            except ValueError:
                b = 0
            if b == 0:
                raise HttpError(400)
            self.bitrate = b & 0xFFFFFFFF
            self.calls.append(("bitrate", self.bitrate))
            self.changed("CAN bitrate set to %d bit/s." % self.bitrate, self.user)
            self.restart(3 if self.scenario == "demo" else 1.5)
            return ("json", {"status": "Setting properties was successful!"})
        if path == "system/datetime/props":
            if method == "GET":
                now = datetime.now() + self.clock_offset
                return ("json", {"date": now.strftime("%Y-%m-%d"), "time": now.strftime("%H:%M:%S")})
            if method != "POST":
                raise HttpError(500)
            return self.set_clock(p)
        if path == "files":
            return self.listing(["applog", "config", "syslog", "update"], method)
        if path == "files/config":
            return self.listing(["system", "user"], method)
        if s[0] == "files":
            return self.files_route(method, "/".join(s[1:]), p, body_path, headers)
        raise HttpError(404)

    def log_route(self, method, path, p, headers):
        if path == "events":
            if method != "GET":
                raise HttpError(500)
            events = self.log.query(p)
            if p.get("format") == "csv" or "text/csv" in headers.get("Accept", ""):
                return ("text", self.log.csv(events), "text/csv; charset=UTF-8")
            return ("json", {"events": events, "last_seq": self.log.seq})
        if path == "alarms":
            if method != "GET":
                raise HttpError(500)
            return ("json", self.log.alarm_list())
        if path == "alarms/ops":
            return self.listing(["acknowledge"], method)
        if path == "alarms/ops/acknowledge":
            if method != "POST" or not p.get("id"):
                raise HttpError(400)
            n = self.log.acknowledge(p["id"], self.user)
            self.calls.append(("acknowledge", p["id"], self.user))
            return ("json", {"acknowledged": n})
        if path == "session":
            if method != "GET":
                raise HttpError(500)
            return ("json", {"login": bool(self.auth), "user": self.user, "access": self.access if self.auth else "full"})
        if path == "session/ops":
            return self.listing(["logout"], method)
        if path == "session/ops/logout":
            if method != "POST":
                raise HttpError(500)
            if self.auth:
                self.auth.nonces.discard(self.nonce)
            self.calls.append(("logout", self.user))
            return ("status", 200)
        raise HttpError(404)

    def set_eth(self, p):
        t = p.get("type")
        if t is None:
            raise HttpError(400)
        t = t.lower()
        ipre = re.compile(r"^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$")
        if t == "static":
            if not ipre.match(p.get("ip", "")):
                raise HttpError(400)
            mask = p.get("subnet_mask", "")
            self.eth = {"type": "static", "ip": p["ip"], "subnet_mask": mask if ipre.match(mask) else "255.255.255.0",
                        "broadcast": p.get("broadcast", "") if ipre.match(p.get("broadcast", "")) else "",
                        "gateway": p.get("gateway", "") if ipre.match(p.get("gateway", "")) else ""}
        elif t == "dhcp":
            self.eth = dict(self.eth, type="dhcp")
        elif t == "disable":
            self.eth = dict(self.eth, type="disabled")
        else:
            raise HttpError(400)
        self.calls.append(("eth", dict(p)))
        self.changed("Ethernet set to %s." % (
            "static %s/%s, gateway %s" % (self.eth["ip"], self.eth["subnet_mask"], self.eth["gateway"] or "none")
            if t == "static" else t), self.user)
        self.restart(3 if self.scenario == "demo" else 1.5)
        return ("json", {"status": "Setting properties was successful!"})

    def set_clock(self, p):
        d, t = p.get("date", ""), p.get("time", "")
        if not d and not t:
            raise HttpError(400)
        if d and not re.match(r"^[0-9]{4}-(0[1-9]|1[0-2])-(0[1-9]|[1-2][0-9]|3[0-1])$", d):
            raise HttpError(400)
        if t and not re.match(r"^(?:[01]\d|2[0123]):(?:[012345]\d):(?:[012345]\d)$", t):
            raise HttpError(400)
        now = datetime.now()
        cur = now + self.clock_offset
        try:
            new = datetime.strptime((d or cur.strftime("%Y-%m-%d")) + " " + (t or cur.strftime("%H:%M:%S")), "%Y-%m-%d %H:%M:%S")
        except ValueError:
            raise HttpError(400)
        self.clock_offset = new - now
        self.calls.append(("clock", d, t))
        self.changed("Clock set to %s." % new.strftime(BOX_TIME), self.user)
        return ("json", {"status": "Setting properties was successful!"})

    def history(self, d, loops, p, headers, single):
        now = int(time.time())
        to = parse_box_time(p["to"], "to") if "to" in p else now
        frm = parse_box_time(p["from"], "from") if "from" in p else to - 3600
        if frm > to:
            raise HttpError(400, '"from" is after "to"')
        res = RAW_STEP if frm >= now - RAW_DEPTH and to - frm <= RAW_SPAN else 60
        if res == 60 and (to - frm) // 60 >= MAX_POINTS:
            frm = to - to % 60 - (MAX_POINTS - 1) * 60
        per_loop = [(i, lp.history.raw(lp, frm, to) if res == RAW_STEP else lp.history.minute_points(lp, frm, to))
                    for i, lp in loops]
        csv = p.get("format") == "csv" or "text/csv" in headers.get("Accept", "")
        if csv:
            cols = HIST_FIELDS if res == RAW_STEP else ["%s_%s" % (k, a) for k in HIST_FIELDS for a in ("min", "avg", "max")]
            lines = [",".join(["time", "cloop"] + cols + ["faults"])]
            for i, pts in per_loop:
                for pt in pts:
                    if res == RAW_STEP:
                        cells = [csv_cell(pt[k]) for k in HIST_FIELDS]
                    else:
                        cells = [csv_cell(pt[k] and pt[k][a]) for k in HIST_FIELDS for a in ("min", "avg", "max")]
                    lines.append(",".join([box_time(pt["t"]), str(i)] + cells + ["|".join(pt["faults"])]))
            name = "device%d-cloop%d-history.csv" % (d.addr, loops[0][0]) if single else "device%d-history.csv" % d.addr
            return ("csv", ("\r\n".join(lines) + "\r\n", name))

        def jp(pt):
            out = {"time": box_time(pt["t"])}
            out.update((k, pt[k]) for k in HIST_FIELDS)
            out["faults"] = pt["faults"]
            return out

        head = {"device": str(d.addr)}
        if single:
            head["cloop"] = str(loops[0][0])
        head.update({"from": box_time(frm), "to": box_time(to), "resolution_s": res})
        if single:
            head["points"] = [jp(pt) for pt in per_loop[0][1]]
        else:
            head["cloops"] = [{"cloop": str(i), "points": [jp(pt) for pt in pts]} for i, pts in per_loop]
        return ("json", head)

    def device_route(self, method, d, s, p, headers):
        path = "/".join(s)
        if path == "":
            return self.listing(["cloops", "errlist", "ops", "props"], method)
        if path == "props":
            if method != "GET":
                raise HttpError(500)
            return ("json", d.props())
        if path == "ops":
            return self.listing(["errlist_clear", "errlist_reset", "send_message"], method)
        if path == "cloops":
            return self.listing([str(i) for i in range(len(d.visible_loops()))], method)
        if path == "history" or (len(s) == 3 and s[0] == "cloops" and s[2] == "history"):
            if method != "GET":
                raise HttpError(500)
            if path == "history":
                return self.history(d, list(enumerate(d.loops)), p, headers, False)
            i = int(s[1])
            # the history outlives a device's loops while the box has forgotten them
            if i >= len(d.loops):
                raise HttpError(404)
            return self.history(d, [(i, d.loops[i])], p, headers, True)
        if s[0] == "cloops":
            i = int(s[1])
            if i >= len(d.visible_loops()):
                raise HttpError(404)
            return ("json", d.loops[i].json())
        if path == "errlist":
            if method != "GET":
                raise HttpError(500)
            return ("json", [{"date": e[0], "text-id": str(e[1]), "addr": str(e[2])} for e in sorted(d.errors)])
        if method not in ("GET", "POST"):
            raise HttpError(500)
        if path == "ops/errlist_reset":
            d.err_state = 0
            self.calls.append(("errlist_reset", d.addr))
            self.log.event("error_state_reset", "Device %d: error state reset." % d.addr, d.addr, user=self.user)
            self.log.clear_alarm("error_new", d.addr)
            return ("json", [])
        if path == "ops/errlist_clear":
            d.errors = []
            d.err_state = 0
            self.calls.append(("errlist_clear", d.addr))
            self.log.event("error_list_cleared", "Device %d: error list cleared." % d.addr, d.addr, user=self.user)
            self.log.clear_alarm("error_new", d.addr)
            return ("json", [])
        if path == "ops/send_message":
            return self.send_message(d, p)
        raise HttpError(404)

    def send_message(self, d, p):
        for k in ("id_type", "control_loop", "id"):
            if not re.match(r"^\d+$", p.get(k, "")):
                raise HttpError(500)  # the box's property-tree read error
        payload = p.get("payload", "")
        if len(payload) % 2 or re.search(r"[^0-9a-fA-F]", payload):
            raise HttpError(400)
        data = bytes.fromhex(payload)
        try:
            plen = int(p.get("payload_length", "0"))
        except ValueError:
            plen = 0
        if len(data) > 8 or plen % 256 != len(data):
            raise HttpError(400)
        it, cl, ident = int(p["id_type"]), int(p["control_loop"]), int(p["id"])
        if it > 7 or cl > 3 or ident > 16382:
            raise HttpError(400)
        self.calls.append(("send_message", d.addr, it, cl, ident, payload.upper()))

        def answer(t, loop, i, b):
            return ("json", {"id_type": ID_TYPES[t], "control_loop": str(loop), "id": str(i), "direction": "RESPONSE",
                             "device_id": str(d.addr), "payload": b.hex().upper(), "payload_length": str(len(b))})

        if it == 4 and ident == QUICK_INFO_ID:
            if cl >= len(d.loops):
                return ("json", [])
            lp = d.loops[cl]
            return answer(4, cl, QUICK_INFO_ID, lp.payload() if lp.timestamp else bytes(8))
        if not d.answers or d.state == "DISCONNECTED":
            self.lock.release()
            try:
                time.sleep(self.sync_timeout)
            finally:
                self.lock.acquire()
            raise HttpError(504)  # the box's answer when the device stays silent
        if it == 3:
            if ident < len(d.memory):
                mo, day, h, mi, sec, addr, text = d.memory[ident]
                w = mi | (h << 6) | (day << 11) | (mo << 16) | ((sec // 5) << 20)
                b = bytes([len(d.memory) & 0xFF, 0, w & 0xFF, (w >> 8) & 0xFF, (w >> 16) & 0xFF, addr, text & 0xFF, text >> 8])
            else:
                b = bytes([len(d.memory) & 0xFF, 0])
            return answer(3, cl, ident, b)
        if it == 7:
            return answer(7, cl, ident, b"TC-4 R2 "[:8])
        if it == 0:
            return answer(0, 0, 0, bytes([d.vendor, d.dtype, d.major, d.minor, len(d.loops), 0, int(d.temperature) & 0xFF, 0]))
        # a generic object read: echo the object number and two value bytes
        return answer(it, cl, ident, bytes([ident & 0xFF, ident >> 8, 0x2A, 0x01]))

    def files_route(self, method, area, p, body_path, headers):
        if area not in AREAS:
            raise HttpError(404)
        valid = AREAS[area]
        root = os.path.realpath(os.path.join(self.files_root, area))
        item = p.get("item", "")
        if method == "GET":
            # the update area accepts only its one name: listing it is refused like any other name
            if not valid(item, 0):
                raise HttpError(400)
            target = os.path.realpath(os.path.join(root, item))
            if not os.path.exists(target):
                raise HttpError(500)
            if not below(root, target):
                raise HttpError(400)
            if os.path.isdir(target):
                # as the box: with details (any value) {"type", "size" (files), "modified"} per entry
                details = "details" in p
                out = {}
                for n in os.listdir(target):
                    if valid(n, 0):
                        full = os.path.join(target, n)
                        kind = "directory" if os.path.isdir(full) else "file"
                        if not details:
                            out[n] = kind
                            continue
                        out[n] = {"type": kind}
                        try:
                            st = os.stat(full)
                        except OSError:
                            continue
                        if kind == "file":
                            out[n]["size"] = str(st.st_size)
                        out[n]["modified"] = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(st.st_mtime))
                return ("json", out if out else [])
            return ("file", target)
        if method == "PUT":
            size = int(headers.get("Content-Length", "0") or 0)
            if not valid(item, size):
                raise HttpError(400)
            parent = os.path.normpath(os.path.join(root, os.path.dirname(item)))
            target = os.path.join(parent, os.path.basename(item))
            if not below(root, parent) or os.path.realpath(target) == root:
                raise HttpError(400)
            os.makedirs(parent, exist_ok=True)
            if os.path.exists(target):
                os.remove(target)
            shutil.copyfile(body_path, target)
            self.calls.append(("put", area, item, size))
            return ("status", 201)
        if method == "DELETE":
            if not valid(item, 0):
                raise HttpError(400)
            target = os.path.realpath(os.path.join(root, item))
            if not os.path.exists(target):
                raise HttpError(500)
            if not below(root, target) or target == root:
                raise HttpError(400)
            try:
                if os.path.isdir(target):
                    os.rmdir(target)
                else:
                    os.remove(target)
            except OSError:
                raise HttpError(500)
            self.calls.append(("delete", area, item))
            return ("status", 204)
        raise HttpError(500)

    # -- test hooks

    def control(self, action, p):
        with self.lock:
            if action == "add_device":
                addr = int(p.get("id", "9"))
                d = Device(addr, loops=int(p.get("loops", "1")), state=p.get("state", "NEW"))
                for lp in d.loops:
                    lp.sample(datetime.now())
                self.devices[addr] = d
                self.log.event("device_discovered", "Device %d discovered on the bus." % addr, addr)
            elif action == "remove_device":
                self.devices.pop(int(p["id"]), None)
            elif action == "set_state":
                d = self.devices[int(p["id"])]
                if p["state"] == "DISCONNECTED" and d.state != "DISCONNECTED":
                    self.lose(d)
                elif p["state"] != "DISCONNECTED" and d.state == "DISCONNECTED":
                    d.state_before_loss = p["state"]
                    self.back(d)
                d.state = p["state"]
                d.forgotten = p["state"] == "DISCONNECTED" and p.get("forget") == "1"
            elif action == "set_flags":
                d = self.devices[int(p["id"])]
                loop = int(p.get("loop", "0"))
                lp = d.loops[loop]
                before = lp.flags
                lp.flags = {k: 1 for k in p.get("flags", "").split(",") if k}
                self.fault_changes(d, loop, before, lp.flags)
            elif action in ("silent", "wake"):
                # one device stops sending (and is lost after the alive timeout), or speaks again
                d = self.devices[int(p["id"])]
                if action == "wake":
                    self.back(d)
                elif d.silent_since is None:
                    d.silent_since = time.time()
            elif action in ("bus_silent", "bus_back"):
                # every device at once, as when the bus cable comes off
                for d in self.devices.values():
                    if d.addr == 0:
                        continue
                    if action == "bus_back" and d.silent_since is not None:
                        self.back(d)
                    elif action == "bus_silent" and d.state != "DISCONNECTED" and d.silent_since is None:
                        d.silent_since = time.time()
            elif action == "add_error":
                d = self.devices[int(p["id"])]
                e = (self.log.box_now().strftime(BOX_TIME), int(p.get("text", "15")), int(p.get("addr", "1")))
                d.errors.append(e)
                d.err_state = 1
                self.log.event("error_stored", "Device %d stored a new error (code %d at address %d)." % (d.addr, e[1], e[2]),
                               d.addr)
                self.log.raise_alarm("error_new", "Device %d stored a new error" % d.addr, d.addr)
            elif action == "can_fail":
                self.log.event("can_failed", "The CAN interface can0 failed.")
                self.log.raise_alarm("can_failed", "The CAN interface can0 failed")
            elif action == "can_recover":
                self.log.event("can_recovered", "The CAN interface can0 works again.")
                self.log.clear_alarm("can_failed")
            elif action == "down":
                self.restart(float(p.get("seconds", "3")))
            elif action == "calls":
                return list(self.calls)
            elif action == "reset_calls":
                self.calls = []
            else:
                raise HttpError(404)
            return {"ok": True}


# ---------------------------------------------------------------------------


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ostrel-devserver"
    stub: Stub = None
    docroot = ""

    def log_message(self, fmt, *args):
        if os.environ.get("OSTREL_DEVSERVER_LOG"):
            sys.stderr.write("%s %s\n" % (self.address_string(), fmt % args))

    def _send(self, code, body=b"", ctype="text/plain; charset=UTF-8", close=False, extra=None):
        self.send_response(code)
        if code not in (204,) and (body or code == 200):
            self.send_header("Content-Type", ctype)
        if body or code == 200:
            self.send_header("Content-Length", str(len(body)))
        if close:
            self.send_header("Connection", "close")
            self.close_connection = True
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)

    def _split(self):
        path, _, query = self.path.partition("?")
        return path, query

    def _drop(self):
        # a restarting box does not answer at all
        self.close_connection = True
        try:
            self.connection.shutdown(2)
        except OSError:
            pass

    def _dispatch(self, method):
        path, query = self._split()
        if path.startswith("/__stub/"):
            return self._control(path[len("/__stub/"):], query)
        if self.stub.down():
            # swallow the body so the client sees a broken connection, not a reset mid-upload
            return self._drop()
        login = None
        if self.stub.auth:
            with self.stub.lock:
                login = self.stub.auth.check(method, self.headers.get("Authorization"))
                challenge = None if login else self.stub.auth.challenge()
            if not login:
                self._discard_body()
                return self._send(401, BODY[401].encode(), close=True, extra={"WWW-Authenticate": challenge})
        if path == "/api" or path.startswith("/api/"):
            site = self.headers.get("Sec-Fetch-Site")
            if site and site not in ("same-origin", "none"):
                # the box answers no other site's page
                self._discard_body()
                return self._send(403, BODY[403].encode(), close=True)
            return self._api(method, path, query, login)
        if method != "GET":
            return self._send(405, b"Method Not Allowed", close=True)
        return self._static(path)

    def do_GET(self):
        self._dispatch("GET")

    def do_POST(self):
        self._dispatch("POST")

    def do_PUT(self):
        self._dispatch("PUT")

    def do_DELETE(self):
        self._dispatch("DELETE")

    def _discard_body(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        if length and length <= 1 << 20:
            self.rfile.read(length)

    def _control(self, action, query):
        length = int(self.headers.get("Content-Length", "0") or 0)
        if length:
            self.rfile.read(length)
        try:
            res = self.stub.control(action, parse_params(query))
        except HttpError as e:
            return self._send(e.status, BODY.get(e.status, "").encode(), close=True)
        self._send(200, json.dumps(res).encode(), "application/json")

    def _api(self, method, path, query, login=None):
        segs = [s for s in path.split("/") if s]
        params = parse_params(query)
        tmp = None
        try:
            form_ok = False
            headers = {k: v for k, v in self.headers.items()}
            if method == "POST":
                length = int(self.headers.get("Content-Length", "0") or 0)
                body = self.rfile.read(length) if length else b""
                form_ok = self.headers.get("Content-Type") == "application/x-www-form-urlencoded"
                if form_ok:
                    params.update(parse_params(body[:2047].decode("utf-8", "replace")))
            if method == "PUT":
                fd, tmp = tempfile.mkstemp(prefix="ostrel.tmp.")
                remaining = int(self.headers.get("Content-Length", "0") or 0)
                with os.fdopen(fd, "wb") as f:
                    while remaining > 0:
                        chunk = self.rfile.read(min(65536, remaining))
                        if not chunk:
                            break
                        f.write(chunk)
                        remaining -= len(chunk)
            res = self.stub.handle(method, segs, params, form_ok, tmp, headers, login)
            kind, val = res[0], res[1]
            if kind == "text":
                self._send(200, val.encode(), res[2])
            elif kind == "json":
                if val == [] or val == {}:
                    body = b"[]"
                else:
                    body = json.dumps(val, separators=(",", ":")).replace("/", "\\/").encode()
                self._send(200, body, "application/json; charset=UTF-8")
            elif kind == "csv":
                text, name = val
                self._send(200, text.encode(), "text/csv; charset=UTF-8",
                           extra={"Content-Disposition": 'attachment; filename="%s"' % name})
            elif kind == "file":
                with open(val, "rb") as f:
                    data = f.read()
                self._send(200, data, guess_type(val),
                           extra={"Last-Modified": email.utils.formatdate(os.path.getmtime(val), usegmt=True)})
            else:
                self._send(val, close=True)
        except HttpError as e:
            self._send(e.status, (e.text or BODY.get(e.status, "")).encode(), close=True)
        except Exception as e:  # keep serving; the box answers 500 for anything unexpected
            sys.stderr.write("devserver: %r\n" % e)
            self._send(500, BODY[500].encode(), close=True)
        finally:
            if tmp and os.path.exists(tmp):
                os.remove(tmp)

    def _static(self, path):
        rel = path.lstrip("/") or "index.html"
        full = os.path.realpath(os.path.join(self.docroot, rel))
        if not below(self.docroot, full) or not os.path.isfile(full):
            return self._send(404, b"Not Found", close=True)
        with open(full, "rb") as f:
            data = f.read()
        extra = {"Cache-Control": "no-cache"} if rel.endswith(".html") else {"Cache-Control": "max-age=31536000, immutable"}
        self._send(200, data, guess_type(full), extra=extra)


TYPES = {".html": "text/html", ".js": "application/javascript", ".css": "text/css", ".json": "application/json",
         ".svg": "image/svg+xml", ".png": "image/png", ".ico": "image/x-icon", ".txt": "text/plain",
         ".log": "text/plain", ".img": "application/octet-stream"}


def guess_type(p):
    return TYPES.get(os.path.splitext(p)[1].lower(), "text/plain")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--port", type=int, default=8080)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--docroot", default=os.path.join(here, "..", "dist"))
    ap.add_argument("--files", default=None, help="directory for the file areas (default: a fresh temporary one)")
    ap.add_argument("--scenario", choices=["demo", "e2e"], default="demo")
    ap.add_argument("--login", default=None, help="ask for a digest login: user:password:full|read,...")
    a = ap.parse_args()
    files = a.files or tempfile.mkdtemp(prefix="ostrel-devserver-")
    Handler.stub = Stub(files, a.scenario, a.login)
    Handler.docroot = os.path.realpath(a.docroot)
    srv = Server((a.host, a.port), Handler)
    print("devserver: http://%s:%d/ (docroot %s, files %s)" % (a.host, srv.server_address[1], Handler.docroot, files), flush=True)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
