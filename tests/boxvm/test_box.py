"""The box as shipped, in a virtual machine (tools/boxvm): Debian 12 with systemd as
PID 1, ifupdown, the package installed with apt, a real SJA1000 CAN controller as can0
and the device simulator on a second controller, can1, on the same CAN bus.

From outside through the REST API (the forwards on 127.0.0.1), from inside through the
box's control shell. The tests run in order on one box; each leaves it as it found it,
and one that leaves it unsound (a field fault) has it put right for the next.

Environment: OSTREL_BOXVM_DEB (the package), OSTREL_DEVSIM (the simulator),
OSTREL_BOXVM_WORK (work directory, emptied first); tools/boxvm on PYTHONPATH.
"""

import http.client
import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

import boxvm

DEB = os.environ.get("OSTREL_BOXVM_DEB", "")
DEVSIM = os.environ.get("OSTREL_DEVSIM", "")
WORK = os.environ.get("OSTREL_BOXVM_WORK", "")
# Only against hangs: under software emulation a server restart takes about 5 s.
GUARD = 90
SUCCESS = {"status": "Setting properties was successful!"}
ETH0 = "/api/v1/system/network/devices/eth0/props"
CAN0 = "/api/v1/system/network/devices/can0/props"
DATETIME = "/api/v1/system/datetime/props"
DEVICES = "/api/v1/devicemanager/devices"
STORE = "/var/lib/ostrelserver/ostrel_pstore.xml"
CONF = "/etc/ostrelserver/ostrelserver.conf"
LOG = "/var/log/ostrelserver/ostrelserver.log"

# The simulator's devices (boxvm.DEVSIM_ARGS): address -> number of loops.
SIM_DEVICES = {5: 2, 9: 1}
BOX_ALIVE = "0000007F"
# The box polls each loop every 5 s and sends its alive message every 5 s; a silence of
# one and a half periods on either is a gap.
PERIOD = 5.0
MAX_SILENCE = 1.5 * PERIOD
FIGURES = {}
box = None


def poll_id(device, loop):
    """candump's identifier of the quick-info request to one loop (id type 4, 0x3FF0)."""
    return "%08X" % (4 << 24 | loop << 22 | 0x3FF0 << 8 | 0x80 | device)


TALK = [BOX_ALIVE] + [poll_id(d, loop) for d, n in SIM_DEVICES.items() for loop in range(n)]


def figure(name, seconds):
    FIGURES[name] = round(seconds, 1)
    print(f"\n  {name}: {seconds:.1f} s", file=sys.stderr, flush=True)


def setUpModule():
    global box
    shutil.rmtree(WORK, ignore_errors=True)
    share = os.path.join(WORK, "share")
    os.makedirs(share)
    start = time.monotonic()
    base = boxvm.base_image(DEB)
    figure("base image (make-base.sh)", time.monotonic() - start)
    boxvm.make_share(share, DEB, DEVSIM)
    box = boxvm.Box(base, WORK, share)
    box.create_overlay()
    start = time.monotonic()
    try:
        out = boxvm.install(box, os.path.basename(DEB))
        figure("install boot: boot, apt-get install, power-off", time.monotonic() - start)
        if "Setting up ostrelserver" not in out:
            raise AssertionError(f"apt-get did not set the package up:\n{out}")
        # The box as it leaves the box maker: the next start is its first boot at the customer's.
        box.start()
    except BaseException:
        # (tearDownModule is not called when this fails)
        print(f"console: {box.console_tail()}", file=sys.stderr)
        box.kill()
        raise


def tearDownModule():
    if box:
        box.kill()
    if WORK and os.path.isdir(WORK):
        with open(os.path.join(WORK, "figures.json"), "w") as f:
            json.dump(FIGURES, f, indent=2)
    print("\nfigures: " + json.dumps(FIGURES, indent=2), file=sys.stderr)


def wait_until(probe, what, guard=GUARD, interval=0.5):
    deadline = time.monotonic() + guard
    while True:
        last = probe()
        if last:
            return last
        if time.monotonic() > deadline:
            raise AssertionError(f"gave up waiting for {what}")
        time.sleep(interval)


class Capture:
    """can1's frames as candump sees them in the box, each stamped with the box's
    uptime (not the wall clock, which the clock tests move)."""

    def __init__(self):
        out = box.sh("rm -f /run/boxvm-capture.txt; "
                     "setsid sh -c 'candump -L can1 | while read -r _ _ frame; do "
                     "read -r up _ </proc/uptime; echo \"$up $frame\"; done' "
                     ">/run/boxvm-capture.txt 2>&1 </dev/null & echo $!; cut -d' ' -f1 /proc/uptime")
        self.pid, start = out.split()
        self.start = float(start)
        self.end = None
        self.frames = []

    def now(self):
        return float(box.sh("cut -d' ' -f1 /proc/uptime"))

    def stop(self):
        out = box.sh(f"cut -d' ' -f1 /proc/uptime; kill -- -{self.pid}; sleep 0.2; cat /run/boxvm-capture.txt")
        lines = out.splitlines()
        self.end = float(lines[0])
        for line in lines[1:]:
            parts = line.split()
            if len(parts) == 2 and "#" in parts[1]:
                self.frames.append((float(parts[0]), parts[1].split("#")[0]))
        return self

    def silences(self, since=None):
        """{identifier: longest time without it} between since (default: the start)
        and the end, for the identifiers of TALK."""
        since = self.start if since is None else since
        longest = {}
        for ident in TALK:
            times = [since] + [t for t, i in self.frames if i == ident and t >= since] + [self.end]
            longest[ident] = max(b - a for a, b in zip(times, times[1:]))
        return longest


class BoxTest(unittest.TestCase):
    maxDiff = None

    # -- helpers ----------------------------------------------------------------------
    def get(self, path, port=None):
        status, body = box.request("GET", path, port=port)
        self.assertEqual(status, 200, f"GET {path}: {body}")
        return json.loads(body)

    def post(self, path, form, port=None):
        status, body = box.request("POST", path, form, port=port)
        self.assertEqual(status, 200, f"POST {path} {form}: {body}")
        return json.loads(body)

    def states(self, port=None):
        return {int(d["id"]): d["state"] for d in self.get(DEVICES, port)}

    def wait_connected(self, port=None, guard=GUARD):
        return wait_until(lambda: all(self.states(port).get(d) == "CONNECTED" for d in SIM_DEVICES),
                          f"devices {sorted(SIM_DEVICES)} CONNECTED", guard)

    def applications(self):
        """How many times the server's restart loop created an application in this boot."""
        return int(box.sh("journalctl -b -u ostrelserver -o cat --no-pager | "
                          "grep -c '^main: Creating application...$' || true"))

    def wait_restart(self, before, port=None):
        """Waits for the restart a settings change requests, and for the API after it."""
        wait_until(lambda: self.applications() > before, "the server's restart")
        wait_until(lambda: box.answers(port=port), "GET /api after the restart")

    def change(self, path, form, port=None, then=None):
        """POSTs a settings change that restarts the server, and waits for the API
        (through port then) after the restart. The answer is checked in a subtest of its
        own: what the box did is checked also when the answer did not come."""
        before = self.applications()
        mark = self.log_mark()
        with self.subTest("answered", path=path):
            try:
                answer = box.request("POST", path, form, port=port)
            except (OSError, http.client.HTTPException) as e:
                answer = repr(e)
            self.assertEqual(answer, (200, json.dumps(SUCCESS, separators=(",", ":"))),
                             "the server said: " + self.rest_errors(mark))
        self.wait_restart(before, port=then or port)

    def log_mark(self):
        """Lines in the server's log file now (the file is written at once, the console
        may be buffered)."""
        return int(box.sh(f"cat {LOG} 2>/dev/null | wc -l"))

    def rest_errors(self, mark):
        """The server's REST failures logged after mark."""
        return box.sh(f"tail -n +{mark + 1} {LOG} | grep -F 'REST API' | grep -v INFO || true")

    def journal_mark(self):
        """The journal's cursor now: journalctl --after-cursor shows what came after."""
        return box.sh("journalctl -n 0 --show-cursor --no-pager").split("cursor: ")[-1].strip()

    def can0(self):
        return box.sh("ip -details link show can0")

    def unsound(self):
        """What is wrong with the box, or None: the service up, every device CONNECTED,
        the box's alive message and every poll within a period and a half on the bus."""
        if box.run("systemctl is-active --quiet ostrelserver")[0] != 0 or not box.answers():
            return "the service is down"
        try:
            states = self.states()
        except (OSError, ValueError, AssertionError) as e:
            return f"no device list ({e})"
        if any(states.get(d) != "CONNECTED" for d in SIM_DEVICES):
            return f"devices {states}"
        capture = Capture()
        time.sleep(2 * PERIOD + 1)
        silences = capture.stop().silences()
        return f"silences on the bus {silences}" if max(silences.values()) > MAX_SILENCE else None

    def heal(self):
        """Puts a box a test left unsound back as the box maker shipped it: network
        files, addresses, can0, a fresh start of the service."""
        if not box.running():
            return
        wrong = self.unsound()
        if not wrong:
            return
        print(f"\n  (box unsound after the test, {wrong}: network files, can0 and the service put back)",
              file=sys.stderr, flush=True)
        box.sh("systemctl stop ostrelserver; cd /etc/network/interfaces.d && rm -f *.apply *.apply.tmp && "
               "cp /usr/local/share/boxvm/interfaces.d/*.cfg . && "
               "ifdown --force eth0 can0; ip addr flush dev eth0; ip link set can0 down; "
               "ifup eth0 can0; systemctl start ostrelserver", timeout=120, check=False)
        wait_until(box.answers, "GET /api after putting the box back")
        self.wait_connected()

    # -- the tests, in the order a box lives them --------------------------------------
    def test_1_service_up_after_boot(self):
        figure("boot to first answered GET /api (QEMU start to 200)", box.wait_api())
        box.wait_control()
        self.assertEqual(box.sh("readlink /proc/1/exe").strip(), "/usr/lib/systemd/systemd")
        self.assertEqual(box.sh("systemctl is-active ostrelserver").strip(), "active")
        self.assertEqual(box.sh("systemctl is-enabled ostrelserver").strip(), "enabled")
        rc, state = box.run("systemctl is-system-running --wait", timeout=120)
        self.assertEqual(state.strip(), "running", box.sh("systemctl --failed --no-pager", check=False))
        print("\n  " + box.sh("systemd-analyze time | head -n1").strip(), file=sys.stderr)
        self.assertIn("v1", json.dumps(self.get("/api")))

    def test_2_devices_discovered_over_the_real_driver(self):
        link = self.can0()
        for expected in ("state UP", "bitrate 125000", "sja1000:", "can state ERROR-ACTIVE"):
            self.assertIn(expected, link)
        self.assertEqual(box.sh("basename $(readlink /sys/class/net/can0/device/driver)").strip(), "kvaser_pci")
        wait_until(lambda: all(d in self.states() for d in SIM_DEVICES), "the simulated devices to be listed")
        self.assertEqual(self.get("/api/v1/devicemanager/ops/save_devices"), [])
        self.wait_connected()
        listed = {int(d["id"]): d for d in self.get(DEVICES)}
        for address, loops in SIM_DEVICES.items():
            self.assertEqual(listed[address]["num-control-loops"], str(loops))
            # A quick info came back for every loop: polling works over the real driver.
            for loop in range(loops):
                wait_until(lambda: "RTemp" in self.get(f"{DEVICES}/{address}/cloops/{loop}"),
                           f"a quick info of device {address} loop {loop}")
        stored = box.sh(f"cat {STORE}")
        for address in SIM_DEVICES:
            self.assertIn(f"<id>{address}</id>", stored)

    def test_3_static_ethernet_address_through_ifupdown(self):
        """10.0.2.15 (QEMU's DHCP) to a static 10.0.2.16 and back to DHCP; both
        addresses have a forward, so each answer shows where the box listens."""
        self.addCleanup(self.heal)
        old, new = box.port, box.port16
        self.assertFalse(box.answers(port=new, timeout=3))
        cases = [
            # (name, form, port asked, port that answers after, port that no longer does, address)
            ("static address", {"type": "static", "ip": "10.0.2.16", "subnet_mask": "255.255.255.0",
                                "gateway": "10.0.2.2"}, old, new, old, "10.0.2.16/24"),
            ("DHCP again", {"type": "dhcp"}, new, old, new, "10.0.2.15/24"),
        ]
        for name, form, asked, answers, silent, address in cases:
            with self.subTest(name):
                self.change(ETH0, form, port=asked, then=answers)
                self.assertFalse(box.answers(port=silent, timeout=3))
                self.assertEqual(box.sh("ip -4 -br addr show dev eth0").split()[2:], [address])
                props = self.get(ETH0, port=answers)
                self.assertEqual((props["type"], props["ip"]), (form["type"], address.split("/")[0]))
                if form["type"] == "static":
                    self.assertIn("default via 10.0.2.2 dev eth0", box.sh("ip route"))
                self.assertEqual(box.sh("ls /etc/network/interfaces.d").split(), ["can0.cfg", "eth0.cfg"])
                self.wait_connected(port=answers)

    def test_3b_dhcp_client_outlives_a_restart_of_the_service(self):
        """The DHCP client that the server's ifup starts keeps the lease after the
        service restarts (an upgrade restarts it): without it the address goes when
        its lifetime ends."""
        self.addCleanup(self.heal)
        self.change(ETH0, {"type": "dhcp"})
        dhcp_clients = "pgrep -a dhclient | grep -w eth0 || true"
        self.assertNotEqual(box.sh(dhcp_clients).strip(), "")
        box.sh("systemctl restart ostrelserver")
        wait_until(box.answers, "GET /api after the restart")
        self.assertNotEqual(box.sh(dhcp_clients).strip(), "",
                            "no DHCP client for eth0 after 'systemctl restart ostrelserver'; eth0: " +
                            box.sh("ip -4 addr show dev eth0"))

    def test_4_can_bitrate_applied_to_the_controller(self):
        """Two changes in a row (the second brings down what the first wrote), then the
        box maker's bitrate again."""
        self.addCleanup(self.heal)
        for bitrate in (250000, 500000, 125000):
            with self.subTest(bitrate=bitrate):
                mark = self.journal_mark()
                self.change(CAN0, {"bitrate": str(bitrate)})
                wait_until(lambda: box.run("test -e /etc/network/interfaces.d/can0.cfg.apply")[0] != 0,
                           "the pending CAN file to be taken")
                link = self.can0()
                # What the server's commands said, for the message.
                said = box.sh(f"journalctl -u ostrelserver -o cat --no-pager --after-cursor='{mark}' | "
                              "grep -v -e INFO -e '^main: ' -e '^Signal ' || true")
                self.assertIn("state UP", link, said)
                self.assertEqual(re.search(r"bitrate (\d+)", link).group(1), str(bitrate), f"{link}\n{said}")
                self.assertIn("can state ERROR-ACTIVE", link)
                self.wait_connected()

    def test_5_clock_changes_keep_the_box_talking(self):
        """Date and time through the API, and the clock stepped by hand: the alive
        messages and the polls go on without a gap, the devices stay CONNECTED."""
        def through_api(delta):
            def apply():
                target = int(box.sh("date -u +%s")) + delta
                form = {"date": time.strftime("%Y-%m-%d", time.gmtime(target)),
                        "time": time.strftime("%H:%M:%S", time.gmtime(target))}
                self.assertEqual(self.post(DATETIME, form), SUCCESS)
                self.assertEqual(self.get(DATETIME)["date"], form["date"])
            return apply

        def by_hand(step):
            return lambda: box.sh(f"date -s '{step}'")

        cases = [
            ("a day back through the API", through_api(-86400)),
            ("a day forward through the API", through_api(86400)),
            ("an hour back by hand", by_hand("-1 hour")),
            ("an hour forward by hand", by_hand("+1 hour")),
        ]
        for name, apply in cases:
            with self.subTest(name):
                # A case that fails leaves the box put right for the next.
                try:
                    capture = Capture()
                    time.sleep(PERIOD + 1)
                    changed = capture.now()
                    apply()
                    time.sleep(3 * PERIOD + 1)
                    silences = capture.stop().silences()
                    self.assertLessEqual(max(silences.values()), MAX_SILENCE,
                                         f"longest silence per identifier, clock changed at uptime {changed}: "
                                         f"{silences}")
                    self.assertEqual({d: self.states()[d] for d in SIM_DEVICES},
                                     {d: "CONNECTED" for d in SIM_DEVICES})
                except BaseException:
                    self.heal()
                    raise

    def test_6_can_link_down_and_up_while_running(self):
        """can0 taken down and up under the server: polls go out again, answers and a
        device that appears afterwards are read."""
        self.addCleanup(self.heal)
        self.addCleanup(box.run, "systemctl stop boxvm-devsim12")
        capture = Capture()
        time.sleep(PERIOD)
        box.sh("ip link set can0 down; sleep 3; ip link set can0 up")
        up = capture.now()
        box.sh("systemd-run --unit=boxvm-devsim12 --collect sh -c '. /mnt/boxvm/devsim.env; "
               "LD_LIBRARY_PATH=/mnt/boxvm/devsim exec /mnt/boxvm/devsim/ostrel-devsim --can can1 "
               "--device addr=12,loops=1 --alive-period 1000'")
        wait_until(lambda: 12 in self.states(), "device 12, started after can0 came up, to be discovered", 30)
        time.sleep(max(0.0, up + 3 * PERIOD + 1 - capture.now()))
        silences = capture.stop().silences(since=up)
        self.assertLessEqual(max(silences.values()), MAX_SILENCE,
                             f"longest silence per identifier after can0 came up at uptime {up}: {silences}")
        metrics = box.request("GET", "/metrics")[1]
        ages = {m.group(1, 2): float(m.group(3)) for m in re.finditer(
            r'ostrel_loop_quick_info_age_seconds\{device="(\d+)",loop="(\d+)"\} ([0-9.]+)', metrics)}
        for address, loops in SIM_DEVICES.items():
            for loop in range(loops):
                self.assertLessEqual(ages.get((str(address), str(loop)), 1e9), MAX_SILENCE,
                                     f"quick-info ages after can0 came up: {ages}")
        self.assertEqual({d: self.states()[d] for d in SIM_DEVICES}, {d: "CONNECTED" for d in SIM_DEVICES})

    def test_7_reboot_through_the_api(self):
        self.addCleanup(self.heal)
        boot_id = box.sh("cat /proc/sys/kernel/random/boot_id").strip()
        mark = self.log_mark()
        asked = time.monotonic()
        try:
            answer = box.request("GET", "/api/v1/system/ops/reboot")
        except (OSError, http.client.HTTPException) as e:
            answer = repr(e)
        box.reboot()
        box.wait_api()
        figure("reboot through the API to first answered GET /api", time.monotonic() - asked)
        box.wait_control()
        with self.subTest("answered"):
            self.assertEqual(answer, (200, "[]"), "the server said: " + self.rest_errors(mark))
        # Straight from the store: known devices are never NEW again.
        first = self.states()
        self.assertNotEqual(box.sh("cat /proc/sys/kernel/random/boot_id").strip(), boot_id)
        for address in SIM_DEVICES:
            self.assertIn(first.get(address), ("CONNECTED", "DISCONNECTED"), first)
        self.assertEqual(box.sh("systemctl is-active ostrelserver").strip(), "active")
        self.wait_connected()

    def test_8_upgrade_keeps_edited_conffiles_then_remove_and_purge(self):
        """The package over itself with a higher version, an edited configuration kept;
        removal keeps configuration and state, purging takes them; a new install then
        starts as on a new box."""
        apt = "DEBIAN_FRONTEND=noninteractive apt-get -y --no-install-recommends "
        version = box.sh("dpkg-query -W -f '${Version}' ostrelserver")
        newer = self.newer_package(version + "+boxvm1")
        # An edit the server shows: the metrics move.
        box.sh(f"sed -i 's#^    \"server\": {{#&\\n        \"metrics\": {{ \"path\": \"/box/metrics\" }},#' {CONF} && "
               "systemctl restart ostrelserver")
        wait_until(box.answers, "GET /api after the edit")
        self.assertEqual(box.request("GET", "/box/metrics")[0], 200)
        edited = box.sh(f"cat {CONF}")
        pid = box.sh("systemctl show -p MainPID --value ostrelserver").strip()

        with self.subTest("upgrade"):
            out = box.sh(f"{apt} install {boxvm.GUEST_SHARE}/{newer}", timeout=300)
            self.assertIn(f"Unpacking ostrelserver ({version}+boxvm1) over ({version})", out)
            self.assertEqual(box.sh("dpkg-query -W -f '${Version}' ostrelserver"), version + "+boxvm1")
            self.assertEqual(box.sh(f"cat {CONF}"), edited)
            self.assertEqual(box.sh("ls /etc/ostrelserver").split(), ["log.conf", "ostrelserver.conf"])
            wait_until(box.answers, "GET /api after the upgrade")
            self.assertNotEqual(box.sh("systemctl show -p MainPID --value ostrelserver").strip(), pid)
            self.assertEqual(box.request("GET", "/box/metrics")[0], 200)
            for address in SIM_DEVICES:
                self.assertIn(self.states().get(address), ("CONNECTED", "DISCONNECTED"))

        with self.subTest("remove"):
            box.sh(f"{apt} remove ostrelserver", timeout=300)
            self.assertEqual(box.run("systemctl is-active ostrelserver")[1].strip(), "inactive")
            self.assertFalse(box.answers())
            self.assertEqual(box.run("test -e /usr/bin/ostrelserver")[0], 1)
            self.assertEqual(box.sh(f"cat {CONF}"), edited)
            self.assertIn("<id>5</id>", box.sh(f"cat {STORE}"))
            self.assertEqual(box.run("test -d /var/log/ostrelserver")[0], 0)

        with self.subTest("purge"):
            box.sh(f"{apt} purge ostrelserver", timeout=300)
            for path in ("/etc/ostrelserver", "/var/lib/ostrelserver", "/var/log/ostrelserver"):
                self.assertEqual(box.run(f"test -e {path}")[0], 1, path)
            rc, status = box.run("dpkg -s ostrelserver")
            self.assertEqual(rc, 1, status)

        with self.subTest("installed again"):
            box.sh(f"{apt} install {boxvm.GUEST_SHARE}/{os.path.basename(DEB)}", timeout=300)
            self.assertEqual(box.sh("systemctl is-enabled ostrelserver").strip(), "enabled")
            wait_until(box.answers, "GET /api after installing again")
            self.assertEqual(box.request("GET", "/box/metrics")[0], 404)
            # A new box: the devices are found again, as new ones.
            wait_until(lambda: all(self.states().get(d) == "NEW" for d in SIM_DEVICES), "the devices as NEW")

    def newer_package(self, version):
        """A copy of the package under test with a higher version, in the share."""
        unpacked = os.path.join(WORK, "newer")
        shutil.rmtree(unpacked, ignore_errors=True)
        subprocess.run(["dpkg-deb", "-R", DEB, unpacked], check=True)
        control = os.path.join(unpacked, "DEBIAN", "control")
        with open(control) as f:
            text = re.sub(r"^Version: .*$", f"Version: {version}", f.read(), flags=re.M)
        with open(control, "w") as f:
            f.write(text)
        name = f"ostrelserver_{version}_amd64.deb"
        subprocess.run(["dpkg-deb", "--root-owner-group", "-b", unpacked, os.path.join(box.share, name)],
                       check=True, stdout=subprocess.DEVNULL)
        return name


if __name__ == "__main__":
    unittest.main()
