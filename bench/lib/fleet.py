"""Fleet simulation behind bench/fleet.sh: N boxes, one carbon-relay in front of two
carbon-caches, one Prometheus. Started by fleet.sh (which checks the inputs); prints
a markdown table and leaves every file of the run in --work.

Layout on this machine (loopback only):
  carbon-relay  127.0.0.1:22013 (plaintext), consistent hashing to the caches'
                pickle ports 22104 (instance a) and 22204 (instance b)
  bridge        socat: unix socket WORK/graphite.sock -> the relay
  box i         ostrelserver in its own board sandbox (own loopback and network),
                its Graphite 127.0.0.1:2003 inside is a socat to the bridge socket,
                its HTTP port 8080 is forwarded to 127.0.0.1:18100+i here;
                ostrel-devsim --many DEVICES:4 on the box's own emulated bus;
                Graphite names carry the prefix "boxNN" (logclient.prefix)
  prometheus    127.0.0.1:19090, scrapes every box's /metrics every 5 s
"""

import argparse
import json
import os
import signal
import socket
import subprocess
import sys
import time
import urllib.parse
import urllib.request

RELAY_PORT = 22013
CACHES = {"a": (22103, 22104, 22105), "b": (22203, 22204, 22205)}  # line, pickle, query
PROMETHEUS_PORT = 19090
BOX_PORT = 18100
SCRAPE_SECONDS = 5
LOOPS = 4
CLK_TCK = os.sysconf("SC_CLK_TCK")


def say(text):
    print(f"fleet: {text}", file=sys.stderr, flush=True)


def wait_until(probe, what, limit=300, interval=0.5):
    end = time.time() + limit
    while time.time() < end:
        if probe():
            return
        time.sleep(interval)
    raise SystemExit(f"fleet: gave up waiting for {what}")


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def http_get(port, path, timeout=10):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=timeout) as answer:
        return answer.read().decode()


def carbon_conf(base):
    storage = os.path.join(base, "storage")
    common = f"""STORAGE_DIR = {storage}/
LOCAL_DATA_DIR = {storage}/whisper/
WHITELISTS_DIR = {storage}/lists/
LOG_DIR = {base}/log/
PID_DIR = {base}/
ENABLE_LOGROTATION = False
LOG_LISTENER_CONNECTIONS = False
ENABLE_UDP_LISTENER = False
ENABLE_TAGS = False
"""
    text = f"""[cache]
{common}MAX_CACHE_SIZE = inf
MAX_UPDATES_PER_SECOND = inf
MAX_CREATES_PER_MINUTE = inf
LINE_RECEIVER_INTERFACE = 127.0.0.1
PICKLE_RECEIVER_INTERFACE = 127.0.0.1
CACHE_QUERY_INTERFACE = 127.0.0.1
LOG_UPDATES = False
LOG_CREATES = False
CARBON_METRIC_INTERVAL = 10
"""
    for name, (line, pickle, query) in CACHES.items():
        text += f"\n[cache:{name}]\nLINE_RECEIVER_PORT = {line}\nPICKLE_RECEIVER_PORT = {pickle}\n" \
                f"CACHE_QUERY_PORT = {query}\n"
    destinations = ", ".join(f"127.0.0.1:{p[1]}:{n}" for n, p in CACHES.items())
    text += f"""
[relay]
{common}LINE_RECEIVER_INTERFACE = 127.0.0.1
LINE_RECEIVER_PORT = {RELAY_PORT}
PICKLE_RECEIVER_INTERFACE = 127.0.0.1
PICKLE_RECEIVER_PORT = {RELAY_PORT + 1}
RELAY_METHOD = consistent-hashing
REPLICATION_FACTOR = 1
DESTINATIONS = {destinations}
MAX_QUEUE_SIZE = 200000
USE_FLOW_CONTROL = True
CARBON_METRIC_INTERVAL = 10
"""
    return text


class Fleet:
    def __init__(self, args):
        self.args = args
        self.work = args.work
        self.procs = []  # (name, Popen), stopped in reverse order
        self.boxes = []

    # -- processes -----------------------------------------------------------------
    def spawn(self, name, cmd, env=None, cwd=None):
        log = open(os.path.join(self.work, "logs", f"{name}.log"), "w")
        proc = subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                env=env, cwd=cwd, start_new_session=True)
        self.procs.append((name, proc))
        return proc

    def stop(self, proc, sig=signal.SIGTERM):
        if proc.poll() is None:
            try:
                os.killpg(proc.pid, sig)
            except ProcessLookupError:
                return
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()

    def stop_all(self):
        for _name, proc in reversed(self.procs):
            self.stop(proc)

    # -- collectors ----------------------------------------------------------------
    def start_graphite(self):
        base = os.path.join(self.work, "carbon")
        os.makedirs(os.path.join(base, "log"), exist_ok=True)
        self.carbon_conf = os.path.join(base, "carbon.conf")
        with open(self.carbon_conf, "w") as f:
            f.write(carbon_conf(base))
        # Two hours of 10-second slots: enough for one run, about 9 kB per value name.
        with open(os.path.join(base, "storage-schemas.conf"), "w") as f:
            f.write("[all]\npattern = .*\nretentions = 10s:2h\n")
        self.whisper = os.path.join(base, "storage", "whisper")
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
        for name, ports in CACHES.items():
            self.spawn(f"carbon-cache-{name}", ["carbon-cache", f"--config={self.carbon_conf}", f"--instance={name}",
                                                "--debug", "start"], env=env)
            wait_until(lambda: listening(ports[1]), f"carbon-cache {name}")
        self.spawn("carbon-relay", ["carbon-relay", f"--config={self.carbon_conf}", "--debug", "start"], env=env)
        wait_until(lambda: listening(RELAY_PORT), "carbon-relay")
        self.bridge = os.path.join(self.work, "graphite.sock")
        self.spawn("bridge", ["socat", f"UNIX-LISTEN:{self.bridge},fork,unlink-early",
                              f"TCP:127.0.0.1:{RELAY_PORT}"])
        wait_until(lambda: os.path.exists(self.bridge), "the bridge to the relay")

    def start_prometheus(self):
        base = os.path.join(self.work, "prometheus")
        os.makedirs(base, exist_ok=True)
        config = os.path.join(base, "prometheus.yml")
        targets = "\n".join(f"      - targets: ['127.0.0.1:{BOX_PORT + b['index']}']\n"
                            f"        labels: {{box: {b['name']}}}" for b in self.boxes)
        with open(config, "w") as f:
            f.write(f"global:\n  scrape_interval: {SCRAPE_SECONDS}s\n  scrape_timeout: {SCRAPE_SECONDS}s\n"
                    f"scrape_configs:\n  - job_name: boxes\n    static_configs:\n{targets}\n")
        self.spawn("prometheus", ["prometheus", f"--config.file={config}",
                                  f"--storage.tsdb.path={os.path.join(base, 'data')}",
                                  f"--web.listen-address=127.0.0.1:{PROMETHEUS_PORT}"])
        wait_until(lambda: listening(PROMETHEUS_PORT), "prometheus")

    def query(self, expr):
        body = json.loads(http_get(PROMETHEUS_PORT, "/api/v1/query?" + urllib.parse.urlencode({"query": expr})))
        assert body["status"] == "success", body
        return body["data"]["result"]

    # -- boxes ---------------------------------------------------------------------
    def start_box(self, index):
        name = f"box{index:02d}"
        base = os.path.join(self.work, name)
        bus = os.path.join(base, "bus")
        for d in ("bus", "log", "www", "pstore", "errlist", "sandbox"):
            os.makedirs(os.path.join(base, d), exist_ok=True)
        files = lambda *p: os.path.join(base, "files", *p)
        config = {
            "logconf": os.path.join(self.args.repo, "config", "log.conf"),
            "server": {"docroot": os.path.join(base, "www"), "listen": "8080"},
            "propertystore": {"filepath": os.path.join(base, "pstore"), "filename": "ostrel_pstore.xml"},
            "platform": {"canbus": {"0": {"emulation": bus}}},
            "errlist": {"dir": os.path.join(base, "errlist")},
            "files": {"config": {"system": {"root": files("system")}, "user": {"root": files("user")}},
                      "update": {"root": files("update")}, "syslog": {"root": files("syslog")},
                      "applog": {"root": os.path.join(base, "log")}},
            "logclient": {"host": "127.0.0.1", "port": "2003", "prefix": name},
        }
        conf = os.path.join(base, "ostrelserver.conf")
        with open(conf, "w") as f:
            json.dump(config, f, indent=2)
        # Inside the sandbox: its own 127.0.0.1:2003 leads to the relay through the bridge.
        inner = os.path.join(base, "box.sh")
        server = os.path.join(self.args.build, "bin", "ostrelserver")
        with open(inner, "w") as f:
            f.write(f"#!/bin/bash\nsocat TCP-LISTEN:2003,bind=127.0.0.1,reuseaddr,fork UNIX-CONNECT:{self.bridge} &\n"
                    f"exec {server} --config={conf}\n")
        os.chmod(inner, 0o755)
        env = dict(os.environ, OSTREL_LOG_DIR=os.path.join(base, "log"))
        self.spawn(f"{name}-sandbox", [os.path.join(self.args.repo, "tools", "sandbox", "run-in-sandbox.sh"),
                                       "--forward", f"{BOX_PORT + index}:8080", "--state-dir",
                                       os.path.join(base, "sandbox"), "--", inner], env=env)
        sim = self.spawn(f"{name}-devsim", [os.path.join(self.args.build, "bin", "ostrel-devsim"), "--bus-dir", bus,
                                            "--many", f"{self.args.devices}:{LOOPS}"])
        self.boxes.append({"index": index, "name": name, "conf": conf, "sim": sim, "port": BOX_PORT + index})

    def server_pid(self, box):
        for pid in os.listdir("/proc"):
            if pid.isdigit():
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        args = f.read().split(b"\0")
                except OSError:
                    continue
                if args and args[0].endswith(b"ostrelserver") and f"--config={box['conf']}".encode() in args:
                    return int(pid)
        return None

    def devices(self, box):
        try:
            return json.loads(http_get(box["port"], "/api/v1/devicemanager/devices"))
        except (OSError, ValueError):
            return []

    @staticmethod
    def cpu_ticks(pid):
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime, stime

    def box_counter(self, box, name):
        for line in http_get(box["port"], "/metrics").splitlines():
            if line.startswith(name + " "):
                return float(line.split()[1])
        return 0.0

    # -- Graphite's files ----------------------------------------------------------
    def stored_points(self, since, until=None):
        """Points stored by the boxes (carbon's own metrics left out), and loops seen per box."""
        import whisper
        points = 0
        loops = {}
        for root, _dirs, names in os.walk(self.whisper):
            rel = os.path.relpath(root, self.whisper).split(os.sep)
            if not rel[0].startswith("box"):
                continue
            for name in names:
                if not name.endswith(".wsp"):
                    continue
                (start, _end, step), values = whisper.fetch(os.path.join(root, name), since)
                for i, value in enumerate(values):
                    if value is not None and (until is None or start + i * step < until):
                        points += 1
                if len(rel) == 3:
                    loops.setdefault(rel[0], set()).add((rel[1], rel[2]))
        return points, loops

    # -- the run -------------------------------------------------------------------
    def run(self):
        a = self.args
        os.makedirs(os.path.join(self.work, "logs"), exist_ok=True)
        load_start = open("/proc/loadavg").read().split()[:3]
        t_begin = time.time()
        self.start_graphite()
        for index in range(1, a.boxes + 1):
            self.start_box(index)
        say(f"{a.boxes} boxes started")
        self.start_prometheus()

        expected = a.devices + (1 if a.devices < 127 else 0)  # the box lists device 0 too
        for box in self.boxes:
            wait_until(lambda: len(self.devices(box)) >= expected, f"{box['name']}'s {expected} devices", limit=600)
            # Saved devices are CONNECTED; only their loops send to Graphite.
            http_get(box["port"], "/api/v1/devicemanager/ops/save_devices", timeout=60)
        say("every box found its devices; waiting for the first values (30 s after the loops appeared)")
        time.sleep(40)

        pids = {b["name"]: self.server_pid(b) for b in self.boxes}
        t0 = time.time()
        cpu0 = {n: self.cpu_ticks(p) for n, p in pids.items() if p}
        sim0 = {b["name"]: self.cpu_ticks(b["sim"].pid) for b in self.boxes}
        say(f"measuring for {a.seconds} s")
        time.sleep(a.seconds)
        t1 = time.time()
        window = t1 - t0
        cpu = {n: (self.cpu_ticks(p) - cpu0[n]) / CLK_TCK / window for n, p in pids.items() if p}
        sim_cpu = {b["name"]: (self.cpu_ticks(b["sim"].pid) - sim0[b["name"]]) / CLK_TCK / window
                   for b in self.boxes}
        w = f"{int(window)}s"
        scrape_avg = {r["metric"]["box"]: float(r["value"][1])
                      for r in self.query(f"avg_over_time(scrape_duration_seconds[{w}])")}
        scrape_max = {r["metric"]["box"]: float(r["value"][1])
                      for r in self.query(f"max_over_time(scrape_duration_seconds[{w}])")}
        sent_rate = sum(float(r["value"][1])
                        for r in self.query(f"rate(ostrel_graphite_lines_sent_total[{w}])"))
        prom_loops = {r["metric"]["box"]: int(float(r["value"][1]))
                      for r in self.query("count by (box) (ostrel_loop_setpoint_celsius)")}
        samples = sum(float(r["value"][1]) for r in self.query("scrape_samples_scraped"))
        load_window = open("/proc/loadavg").read().split()[:3]

        # The end: no quick infos, so no more values; then what each box sent.
        for box in self.boxes:
            self.stop(box["sim"])
        time.sleep(3)
        sent = {b["name"]: self.box_counter(b, "ostrel_graphite_lines_sent_total") for b in self.boxes}
        dropped = {b["name"]: self.box_counter(b, "ostrel_graphite_lines_dropped_total") for b in self.boxes}
        # carbon writes what it holds; wait until the stored count stops growing.
        since = int(t_begin) - 60
        stored, graphite_loops = self.stored_points(since)
        settle_end = time.time() + 300
        while time.time() < settle_end:
            time.sleep(10)
            again, graphite_loops = self.stored_points(since)
            if again == stored:
                break
            stored = again
        in_window, _ = self.stored_points(int(t0) - 10, int(t1))

        expected_loops = a.devices * LOOPS
        rows = []
        total_sent = sum(sent.values())
        rows.append(("boxes x devices x loops", f"{a.boxes} x {a.devices} x {LOOPS} = {a.boxes * expected_loops:,} loops"))
        rows.append(("values per second arriving at Graphite (points stored in the window / window)",
                     f"{in_window / window:,.0f}"))
        rows.append(("values per second sent by the boxes (Prometheus, rate of lines sent)", f"{sent_rate:,.0f}"))
        rows.append(("values sent by the boxes, whole run", f"{total_sent:,.0f}"))
        rows.append(("points stored by the two carbon-caches", f"{stored:,}"))
        rows.append(("points lost (sent - stored); lines dropped by the boxes",
                     f"{total_sent - stored:,.0f}; {sum(dropped.values()):,.0f}"))
        rows.append(("Prometheus scrape duration, mean of the boxes' means / worst",
                     f"{1000 * sum(scrape_avg.values()) / max(1, len(scrape_avg)):.1f} ms / "
                     f"{1000 * max(scrape_max.values() or [0]):.1f} ms"))
        rows.append(("samples per scrape round (all boxes)", f"{samples:,.0f}"))
        rows.append(("box CPU, share of one core: mean / max (server); simulator mean",
                     f"{100 * sum(cpu.values()) / max(1, len(cpu)):.1f} % / {100 * max(cpu.values() or [0]):.1f} %; "
                     f"{100 * sum(sim_cpu.values()) / max(1, len(sim_cpu)):.1f} %"))
        missing_prom = [b["name"] for b in self.boxes if prom_loops.get(b["name"], 0) != expected_loops]
        missing_graphite = [b["name"] for b in self.boxes if len(graphite_loops.get(b["name"], ())) != expected_loops]
        rows.append(("every loop of every box in Prometheus", "yes" if not missing_prom else f"no: {missing_prom}"))
        rows.append(("every loop of every box in Graphite", "yes" if not missing_graphite else f"no: {missing_graphite}"))
        rows.append(("machine", f"{os.cpu_count()} cores; load average {' '.join(load_start)} at the start, "
                                f"{' '.join(load_window)} at the end of the window"))
        print("| measure | figure |\n|---|---|")
        for measure, figure in rows:
            print(f"| {measure} | {figure} |")
        print("\n| box | server CPU | scrape mean / max | values sent | loops in Prometheus / Graphite |")
        print("|---|---|---|---|---|")
        for b in self.boxes:
            n = b["name"]
            print(f"| {n} | {100 * cpu.get(n, 0):.1f} % | {1000 * scrape_avg.get(n, 0):.1f} / "
                  f"{1000 * scrape_max.get(n, 0):.1f} ms | {sent[n]:,.0f} | {prom_loops.get(n, 0)} / "
                  f"{len(graphite_loops.get(n, ()))} |")
        return 0 if not missing_prom and not missing_graphite else 1


def main():
    parser = argparse.ArgumentParser()
    for name in ("repo", "build", "work"):
        parser.add_argument(f"--{name}", required=True)
    for name in ("boxes", "devices", "seconds"):
        parser.add_argument(f"--{name}", type=int, required=True)
    fleet = Fleet(parser.parse_args())
    try:
        return fleet.run()
    finally:
        fleet.stop_all()
        say(f"files of the run in {fleet.work}")


if __name__ == "__main__":
    sys.exit(main())
