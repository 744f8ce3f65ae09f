"""The Debian packages from scripts/package.sh: what they contain (both
architectures, unpacked only) and, for the amd64 one, installing, serving,
removing and purging inside the board sandbox, whose overlay root takes every
change dpkg makes.

Environment: OSTREL_PACKAGE_DIR (the .deb files), OSTREL_SOURCE_DIR (the
checkout); for the install test OSTREL_PACKAGE_DEPS, a directory of the .debs
this machine lacks for the package's dependencies (install-test.sh fetches
them). A missing package skips its tests, except in CI (OSTREL_CI=1).
"""

import glob
import http.client
import json
import os
import re
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.request

PACKAGE_DIR = os.environ.get("OSTREL_PACKAGE_DIR", "")
SOURCE_DIR = os.environ.get("OSTREL_SOURCE_DIR", "")
HANG_GUARD = 60  # seconds; only against hangs

ARCHES = {
    # arch: (multiarch directory, what file(1) says about its programs)
    "amd64": ("x86_64-linux-gnu", "x86-64"),
    "armhf": ("arm-linux-gnueabihf", "ARM, EABI5"),
}
LIBRARIES = ["libostrel_util.so", "libostrel_remoteitf.so", "libostrel_restapi.so", "libostrel_platform.so",
             "libostrel_persistency.so", "libostrel_domain.so",
             # OpenSSL shims civetweb's HTTPS loads at run time
             "libostrel_civetweb_ssl.so", "libostrel_civetweb_crypto.so"]
CONFFILES = ["/etc/ostrelserver/ostrelserver.conf", "/etc/ostrelserver/log.conf"]
UNIT = "/lib/systemd/system/ostrelserver.service"
STORE = "/var/lib/ostrelserver/ostrel_pstore.xml"
LOG = "/var/log/ostrelserver/ostrelserver.log"
ENABLED_LINK = "/etc/systemd/system/multi-user.target.wants/ostrelserver.service"
# Where an upload to the update area lands: the one name the area takes.
UPDATE_IMAGE = "/var/lib/ostrelserver/update/update.img"
# Places every Debian system has; the configuration may name them without the package shipping them.
SYSTEM_DIRS = {"/var/log"}


def package_path(test, arch):
    found = sorted(glob.glob(os.path.join(PACKAGE_DIR, f"ostrelserver_*_{arch}.deb")))
    if not found:
        message = f"no ostrelserver_*_{arch}.deb in {PACKAGE_DIR!r} (scripts/package.sh --arch {arch})"
        if os.environ.get("OSTREL_CI") == "1":
            test.fail(message)
        test.skipTest(message)
    return found[-1]


def run(*args, **kw):
    return subprocess.run(list(args), check=True, capture_output=True, text=True, **kw).stdout


def configured_paths(conf_text, log_conf_text):
    """Every place the shipped configuration names."""
    conf = json.loads(conf_text)
    files = conf["files"]
    paths = [conf["logconf"], conf["server"]["docroot"], conf["propertystore"]["filepath"], conf["errlist"]["dir"],
             conf["history"]["dir"], conf["events"]["dir"], files["config"]["system"]["root"], files["config"]["user"]["root"], files["update"]["root"],
             files["syslog"]["root"], files["applog"]["root"]]
    log_dir = re.search(r"^OSTREL_LOG_DIR=(.*)$", log_conf_text, re.M)
    paths.append(log_dir.group(1) if log_dir else "(no OSTREL_LOG_DIR in log.conf)")
    return paths


class ContentsTest(unittest.TestCase):
    def test_contents_of_each_package(self):
        for arch, (multiarch, machine) in ARCHES.items():
            with self.subTest(arch=arch):
                self.check_package(package_path(self, arch), arch, multiarch, machine)

    def check_package(self, deb, arch, multiarch, machine):
        fields = {k: run("dpkg-deb", "-f", deb, k).strip() for k in ("Package", "Architecture", "Depends")}
        self.assertEqual((fields["Package"], fields["Architecture"]), ("ostrelserver", arch))
        depends = {d.strip().split(" ")[0] for d in re.split(r"[,|]", fields["Depends"])}
        self.assertLessEqual({"libc6", "libstdc++6", "libboost-filesystem1.74.0", "libcivetweb1", "liblog4cpp5v5",
                              "ifupdown", "iproute2", "util-linux-extra"}, depends)

        # path -> (mode string, owner)
        listing = {}
        for line in run("dpkg-deb", "-c", deb).splitlines():
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            listing["/" + path.split(" -> ")[0].lstrip("./").rstrip("/")] = (mode, owner)
        libdir = f"/usr/lib/{multiarch}/ostrelserver"
        expected = {"/usr/bin/ostrelserver": "-rwxr-xr-x", UNIT: "-rw-r--r--",
                    "/usr/share/ostrelserver/www/index.html": "-rw-r--r--",
                    "/usr/share/doc/ostrelserver/copyright": "-rw-r--r--",
                    "/var/lib/ostrelserver": "drwxr-xr-x", "/var/log/ostrelserver": "drwxr-xr-x"}
        expected.update({c: "-rw-r--r--" for c in CONFFILES})
        expected.update({f"{libdir}/{lib}": "-rw-r--r--" for lib in LIBRARIES})
        for path, mode in expected.items():
            self.assertEqual(listing.get(path, ("missing",))[0], mode, path)
        self.assertEqual(sorted(p for p in listing if p.startswith(libdir + "/")),
                         sorted(f"{libdir}/{lib}" for lib in LIBRARIES))
        for path, (mode, owner) in listing.items():
            self.assertEqual(owner, "root/root", path)
            self.assertNotIn("w", mode[5] + mode[8], f"{path} is writable by others: {mode}")

        with tempfile.TemporaryDirectory() as tmp:
            run("dpkg-deb", "-R", deb, tmp)
            with open(os.path.join(tmp, "DEBIAN", "conffiles")) as f:
                self.assertEqual(f.read().split(), CONFFILES)
            for binary in ["/usr/bin/ostrelserver"] + [f"{libdir}/{lib}" for lib in LIBRARIES]:
                described = run("file", "-b", tmp + binary)
                self.assertIn(machine, described, binary)
                self.assertNotIn("not stripped", described, binary)
            dynamic = run("readelf", "-d", tmp + "/usr/bin/ostrelserver")
            self.assertIn(f"[$ORIGIN/../lib/{multiarch}/ostrelserver]", dynamic)
            with open(tmp + CONFFILES[0]) as conf, open(tmp + CONFFILES[1]) as log_conf:
                paths = configured_paths(conf.read(), log_conf.read())
            for path in paths:
                self.assertTrue(path in SYSTEM_DIRS or os.path.exists(tmp + path), f"{path} is not in the package")


class InstallTest(unittest.TestCase):
    """dpkg -i, the installed server with its installed configuration, dpkg -r, dpkg -P."""

    def setUp(self):
        if os.environ.get("OSTREL_SANDBOX") != "1":
            raise RuntimeError("installs a package: run it inside tools/sandbox/run-in-sandbox.sh (install-test.sh)")
        self.deb = package_path(self, "amd64")
        self.deps = sorted(glob.glob(os.path.join(os.environ.get("OSTREL_PACKAGE_DEPS", "/nonexistent"), "*.deb")))
        # Nothing a maintainer script asks for may start here (invoke-rc.d's policy hook).
        with open("/usr/sbin/policy-rc.d", "w") as f:
            f.write("#!/bin/sh\nexit 101\n")
        os.chmod("/usr/sbin/policy-rc.d", 0o755)
        self.env = {"PATH": os.environ["PATH"], "DEBIAN_FRONTEND": "noninteractive", "LANG": "C.UTF-8"}

    def dpkg(self, *args):
        done = subprocess.run(["dpkg", *args], capture_output=True, text=True, env=self.env)
        self.assertEqual(done.returncode, 0, f"dpkg {' '.join(args)}: {done.stdout}{done.stderr}")

    def status(self):
        done = subprocess.run(["dpkg-query", "-W", "-f=${Status}", "ostrelserver"], capture_output=True, text=True)
        return done.stdout if done.returncode == 0 else "not known"

    def test_install_serve_remove_purge(self):
        paths = ["/" + line.split(None, 5)[5].lstrip("./").rstrip("/") for line in run("dpkg-deb", "-c", self.deb).splitlines()]
        existed = {p for p in paths if os.path.lexists(p)}
        if self.deps:
            self.dpkg("-i", *self.deps)
        self.dpkg("-i", self.deb)
        self.assertEqual(self.status(), "install ok installed")
        self.assertTrue(self.enabled(), "the service is enabled on installation")

        self.serve_with_installed_configuration()

        # The update of the README: the package, uploaded as the update area's image while
        # the server ran, installs from there under that name.
        self.dpkg("-i", UPDATE_IMAGE)
        self.assertEqual(self.status(), "install ok installed")
        os.remove(UPDATE_IMAGE)  # served its purpose; the removal below finds the area as shipped

        # Removal: the package's files go, its conffiles and what the server wrote stay.
        self.dpkg("-r", "ostrelserver")
        self.assertEqual(self.status(), "deinstall ok config-files")
        for path in paths:
            if path in existed:
                continue
            # The history and the event log are written from the server's first start on.
            if path in CONFFILES or path in ("/etc/ostrelserver", "/var/lib/ostrelserver", "/var/log/ostrelserver",
                                             "/var/lib/ostrelserver/history", "/var/lib/ostrelserver/events"):
                self.assertTrue(os.path.lexists(path), f"{path} went on removal")
            else:
                self.assertFalse(os.path.lexists(path), f"{path} is left after removal")
        for written in (STORE, LOG):
            self.assertTrue(os.path.exists(written), f"{written} (the server's) went on removal")

        # Purge: nothing of the package is left.
        self.dpkg("-P", "ostrelserver")
        self.assertEqual(self.status(), "not known")
        for path in paths + [ENABLED_LINK, "/etc/systemd/system/ostrelserver.service"]:
            if path not in existed:
                self.assertFalse(os.path.lexists(path), f"{path} is left after purge")

    def enabled(self):
        """deb-systemd-helper links the unit itself where systemctl is missing and has
        systemctl do it otherwise; the sandbox's systemctl only records the call."""
        if os.path.islink(ENABLED_LINK):
            return os.readlink(ENABLED_LINK) == UNIT
        with open(os.environ["OSTREL_SANDBOX_LOG"]) as f:
            return "systemctl --root=/ --system --preset-mode=enable-only preset ostrelserver.service" in f.read()

    def serve_with_installed_configuration(self):
        with open(CONFFILES[0]) as f:
            port = int(json.load(f)["server"]["listen"])
        with tempfile.TemporaryDirectory() as bus:
            # No CAN here: the emulated bus replaces can0, everything else is the installed configuration.
            server = subprocess.Popen(["/usr/bin/ostrelserver", "--config=" + CONFFILES[0],
                                       "--platform.canbus.0.emulation=" + bus],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=self.env)
            try:
                url = f"http://127.0.0.1:{port}"
                api = self.wait_answer(server, f"{url}/api")
                self.assertIsInstance(json.loads(api), (dict, list))
                self.assertEqual(json.loads(self.wait_answer(server, f"{url}/api/v1/devicemanager/ops/save_devices")), [])
                self.assertTrue(os.path.exists(STORE), "the property store is written where the configuration says")
                page = self.wait_answer(server, f"{url}/")
                with open("/usr/share/ostrelserver/www/index.html") as f:
                    self.assertEqual(page, f.read())
                if SOURCE_DIR:
                    with open(os.path.join(SOURCE_DIR, "web", "dist", "index.html")) as f:
                        self.assertEqual(page, f.read(), "the packaged browser application is the built one")
                self.upload_update_image(port)
                self.assertEqual(json.loads(self.wait_answer(server, f"{url}/api/v1/files/update")),
                                 {"update.img": "file"})
                server.send_signal(signal.SIGTERM)
                self.assertEqual(server.wait(timeout=HANG_GUARD), 0, server.stderr.read())
            finally:
                if server.poll() is None:
                    server.kill()
                    server.wait()
                server.stderr.close()
        self.assertTrue(os.path.getsize(LOG) > 0, "the server logs into /var/log/ostrelserver")

    def upload_update_image(self, port):
        """The package as the browser's file page sends it: PUT with the file as the body."""
        with open(self.deb, "rb") as f:
            image = f.read()
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=HANG_GUARD)
        try:
            conn.request("PUT", "/api/v1/files/update?item=update.img", body=image)
            answer = conn.getresponse()
            self.assertEqual(answer.status, 201, answer.read())
        finally:
            conn.close()
        with open(UPDATE_IMAGE, "rb") as f:
            self.assertEqual(f.read(), image)

    def wait_answer(self, server, url):
        deadline = time.monotonic() + HANG_GUARD
        while True:
            if server.poll() is not None:
                self.fail(f"the installed server ended with {server.returncode}: {server.stderr.read()}")
            try:
                with urllib.request.urlopen(url, timeout=5) as answer:
                    return answer.read().decode()
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)


if __name__ == "__main__":
    unittest.main()
