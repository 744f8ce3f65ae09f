"""The box's metrics scraped by a real Prometheus (Debian's prometheus), read back
through Prometheus' HTTP API.

Runs inside the board sandbox (see systest.py): Prometheus listens on the
sandbox's own loopback, keeps its data in the test's directory and scrapes every
second. A scrape that Prometheus cannot parse marks the target down with the
parser's error, so a malformed line in the exposition fails this test.
"""

import json
import os
import subprocess
import unittest
import urllib.parse
import urllib.request

from systest import HANG_GUARD, HTTP_PORT, SystemTest, _die_with_test, wait_until

PROMETHEUS = "/usr/bin/prometheus"
PROMETHEUS_PORT = 9090


class Prometheus:
    """A private Prometheus scraping one box's /metrics every second."""

    def __init__(self, base, target):
        os.makedirs(base, exist_ok=True)
        self.url = f"http://127.0.0.1:{PROMETHEUS_PORT}"
        config = os.path.join(base, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    f"scrape_configs:\n  - job_name: box\n    static_configs:\n      - targets: ['{target}']\n")
        self.log = open(os.path.join(base, "prometheus.out"), "w")
        self.proc = subprocess.Popen(
            [PROMETHEUS, f"--config.file={config}", f"--storage.tsdb.path={os.path.join(base, 'data')}",
             f"--web.listen-address=127.0.0.1:{PROMETHEUS_PORT}"],
            stdout=self.log, stderr=subprocess.STDOUT, preexec_fn=_die_with_test)
        wait_until(self._ready, "Prometheus to be ready")

    def _ready(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"prometheus ended with {self.proc.returncode}; see {self.log.name}")
        try:
            with urllib.request.urlopen(self.url + "/-/ready", timeout=2) as answer:
                return answer.status == 200
        except OSError:
            return False

    def api(self, path, **params):
        with urllib.request.urlopen(f"{self.url}/api/v1/{path}?{urllib.parse.urlencode(params)}",
                                    timeout=5) as answer:
            body = json.load(answer)
        assert body["status"] == "success", body
        return body["data"]

    def value(self, query):
        """The single value of an instant query, or None while it has none."""
        result = self.api("query", query=query)["result"]
        return float(result[0]["value"][1]) if len(result) == 1 else None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=HANG_GUARD)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


class PrometheusTest(SystemTest):
    def test_prometheus_reads_loops_devices_and_frames_of_the_box(self):
        server = self.start_server()
        server.require_devicemanager()
        self.start_sim(["addr=3,loops=2", "addr=4,loops=1"])
        server.wait_state(3, "NEW")
        server.wait_state(4, "NEW")
        prometheus = Prometheus(os.path.join(self.work, "prometheus"), f"127.0.0.1:{HTTP_PORT}")
        self.addCleanup(prometheus.stop)

        def target_health():
            targets = prometheus.api("targets")["activeTargets"]
            return targets[0] if targets and targets[0]["health"] != "unknown" else None
        wait_until(target_health, "the first scrape")
        target = target_health()
        self.assertEqual((target["health"], target["lastError"]), ("up", ""), target)

        # The loop's temperature as the API shows it; both follow the simulator.
        def same_temperature():
            prom = prometheus.value('ostrel_loop_temperature_celsius{device="3",loop="1",sensor="RTemp"}')
            api = float(server.get("/api/v1/devicemanager/devices/3/cloops/1")["RTemp"])
            return prom is not None and abs(prom - api) < 0.05
        wait_until(same_temperature, "loop 3.1's temperature in Prometheus as in the API")

        devices = len(server.devices())
        wait_until(lambda: prometheus.value("sum(ostrel_devices)") == devices,
                   f"{devices} devices in Prometheus", describe=lambda: prometheus.value("sum(ostrel_devices)"))
        self.assertEqual(prometheus.value('ostrel_devices{state="NEW"}'), 2)

        # Alive messages and quick infos keep arriving.
        query = "ostrel_can_frames_received_total"
        wait_until(lambda: prometheus.value(query) is not None, "the frames counter")
        first = prometheus.value(query)
        wait_until(lambda: prometheus.value(query) > first, "the frames counter to grow")
        self.assertEqual(prometheus.value("up"), 1)


if __name__ == "__main__":
    unittest.main()
