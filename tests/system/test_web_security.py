"""Who may do what over HTTP, tried from outside against the real server: what the
web server offers besides the API, requests that a browser marks as coming from
another origin, and slow clients.

Runs inside the board sandbox (CTest starts it there) with the harness of
systest.py.
"""

import http.client
import json
import os
import selectors
import socket
import ssl
import subprocess
import threading
import time
import unittest
import urllib.error
import urllib.request

from systest import HANG_GUARD, Server, SystemTest, digest_authorization, wait_until, write_htdigest

TIMEOUT_PROPS = "/api/v1/devicemanager/props"


def call(server, method, path, body=None, headers=None):
    """(status, {lower-case header name: value}, body bytes); the path goes out as given."""
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=HANG_GUARD)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        response = conn.getresponse()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
    finally:
        conn.close()


def alive_timeout(server):
    return server.get(TIMEOUT_PROPS)["device_connection_timeout_in_seconds"]


def reboots():
    """Reboots the sandbox's stand-in commands have recorded so far."""
    with open(os.environ["OSTREL_SANDBOX_LOG"]) as f:
        return f.read().splitlines().count("reboot")


class WebServerDefaultsTest(SystemTest):
    def setUp(self):
        super().setUp()
        self.server = self.start_server()
        self.www = os.path.join(self.server.base, "www")
        os.makedirs(os.path.join(self.www, "assets"))
        self.user_files = os.path.join(self.server.base, "files", "config", "user")
        os.makedirs(self.user_files, exist_ok=True)
        with open(os.path.join(self.user_files, "keep.txt"), "w") as f:
            f.write("keep\n")

    def test_document_root_only_serves_files(self):
        before = sorted(os.listdir(self.www))
        for method, path in (("PUT", "/new.html"), ("PUT", "/index.html"), ("DELETE", "/index.html"),
                             ("MKCOL", "/newdir"), ("PROPFIND", "/"), ("POST", "/index.html"),
                             ("OPTIONS", "/index.html")):
            with self.subTest(method=method, path=path):
                status, headers, _ = call(self.server, method, path, body=b"x" if method == "PUT" else None)
                self.assertEqual(status, 405)
                self.assertEqual(headers.get("allow"), "GET, HEAD")
                self.assertNotIn("www-authenticate", headers)
        self.assertEqual(sorted(os.listdir(self.www)), before)
        with open(os.path.join(self.www, "index.html")) as f:
            self.assertIn("ostrel system test", f.read())
        self.assertIn("Refused [127.0.0.1:", self.server.log_text())

        status, _, body = call(self.server, "GET", "/assets/")
        self.assertNotEqual(status, 200, "a directory is listed")
        self.assertNotIn(b"index.html", body)
        self.assertEqual(call(self.server, "GET", "/index.html")[0], 200)

    def test_nothing_is_offered_to_other_origins(self):
        origin = {"Origin": "http://127.0.0.1:9"}
        for method, path, headers in (
                ("GET", "/index.html", origin),
                ("GET", "/api/v1/files/config/user?item=keep.txt", {}),
                ("GET", "/api/v1", {}),
                ("OPTIONS", "/api/v1/files/config/user",
                 dict(origin, **{"Access-Control-Request-Method": "PUT"})),
                ("OPTIONS", "/index.html", dict(origin, **{"Access-Control-Request-Method": "DELETE"}))):
            with self.subTest(method=method, path=path):
                _, answer, _ = call(self.server, method, path, headers=headers)
                self.assertEqual([h for h in answer if h.startswith("access-control-")], [])

    def test_browser_requests_from_other_origins_change_nothing(self):
        self.server.set_device_timeout(30)
        reboots_before = reboots()
        cross = {"Sec-Fetch-Site": "cross-site", "Origin": "http://127.0.0.2:8000"}
        old = {"Origin": "http://127.0.0.2:8000"}  # a browser without fetch metadata
        form = {"Content-Type": "application/x-www-form-urlencoded"}
        attempts = (
            ("read a file", "GET", "/api/v1/files/config/user?item=keep.txt", None, cross),
            ("form POST", "POST", TIMEOUT_PROPS, b"device_connection_timeout_in_seconds=5", dict(cross, **form)),
            ("form POST, old browser", "POST", TIMEOUT_PROPS, b"device_connection_timeout_in_seconds=5",
             dict(old, **form)),
            ("image GET of a setting", "GET", TIMEOUT_PROPS + "?device_connection_timeout_in_seconds=6",
             None, {"Sec-Fetch-Site": "cross-site"}),
            ("same-site PUT", "PUT", "/api/v1/files/config/user?item=new.txt", b"evil",
             {"Sec-Fetch-Site": "same-site", "Origin": "http://127.0.0.1:9"}),
            ("DELETE", "DELETE", "/api/v1/files/config/user?item=keep.txt", None, cross),
            ("reboot", "GET", "/api/v1/system/ops/reboot", None, {"Sec-Fetch-Site": "cross-site"}),
        )
        for name, method, path, body, headers in attempts:
            with self.subTest(name):
                status, _, answer = call(self.server, method, path, body=body, headers=headers)
                self.assertEqual(status, 403)
                self.assertNotIn(b"keep", answer)
        self.assertEqual(alive_timeout(self.server), "30")
        self.assertEqual(sorted(os.listdir(self.user_files)), ["keep.txt"])
        self.assertEqual(reboots(), reboots_before)
        log = self.server.log_text()
        self.assertIn("with 403: cross-origin request (Sec-Fetch-Site: cross-site)", log)
        self.assertIn("with 403: cross-origin request (Origin: http://127.0.0.2:8000)", log)

        # The box's own pages, and programs, still change it.
        own = {"Sec-Fetch-Site": "same-origin", "Origin": self.server.url}
        status, _, _ = call(self.server, "POST", TIMEOUT_PROPS, b"device_connection_timeout_in_seconds=7",
                            dict(own, **form))
        self.assertEqual(status, 200)
        self.assertEqual(alive_timeout(self.server), "7")
        status, _, _ = call(self.server, "PUT", "/api/v1/files/config/user?item=new.txt", b"mine",
                            {"Origin": self.server.url})
        self.assertEqual(status, 201)
        # The stored file lists with its size when asked; without details as it always did.
        listing = "/api/v1/files/config/user"
        self.assertEqual(json.loads(call(self.server, "GET", listing)[2]), {"keep.txt": "file", "new.txt": "file"})
        entry = json.loads(call(self.server, "GET", listing + "?details=1")[2])["new.txt"]
        self.assertEqual((entry["type"], entry["size"], len(entry["modified"])), ("file", "4", 19))
        self.assertEqual(call(self.server, "DELETE", "/api/v1/files/config/user?item=new.txt")[0], 204)


    def test_requests_for_other_hosts_are_refused(self):
        """A page whose name resolves to the box (DNS rebinding) is same-origin to the
        browser, but its name is not the box's."""
        self.server.set_device_timeout(30)
        form = {"Content-Type": "application/x-www-form-urlencoded", "Sec-Fetch-Site": "same-origin"}
        evil = f"evil.example:{self.server.port}"
        for name, method, path, body, headers in (
                ("setting", "POST", TIMEOUT_PROPS, b"device_connection_timeout_in_seconds=5",
                 dict(form, Host=evil, Origin=f"http://{evil}")),
                ("setting by GET", "GET", TIMEOUT_PROPS + "?device_connection_timeout_in_seconds=6", None,
                 {"Host": evil, "Sec-Fetch-Site": "same-origin"}),
                ("app", "GET", "/index.html", None, {"Host": evil}),
                ("a name that ends like an address", "GET", "/api/v1", None, {"Host": "127.0.0.1.evil.example"})):
            with self.subTest(name):
                status, _, answer = call(self.server, method, path, body=body, headers=headers)
                self.assertEqual(status, 403)
                self.assertNotIn(b"ostrel system test", answer)
        self.assertEqual(alive_timeout(self.server), "30")
        self.assertRegex(self.server.log_text(), r"Refused \[127\.0\.0\.1:\d+\] POST " + TIMEOUT_PROPS +
                         f" with 403: foreign host \\(Host: {evil}; see server.hosts\\)")

        # The box's own: its addresses, localhost, and no Host at all (HTTP/1.0).
        for host in (f"127.0.0.1:{self.server.port}", f"localhost:{self.server.port}", "LOCALHOST", "[::1]"):
            with self.subTest(host=host):
                self.assertEqual(call(self.server, "GET", "/index.html", headers={"Host": host})[0], 200)
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=HANG_GUARD) as sock:
            sock.sendall(b"GET /api/v1 HTTP/1.0\r\n\r\n")
            answer = b""
            while chunk := sock.recv(4096):
                answer += chunk
        self.assertTrue(answer.startswith(b"HTTP/1.1 200"), answer[:200])


class Trickler:
    """Connections that send head at once and then trickle, one byte per connection
    every period; a connection that the server closes is opened again at once."""

    def __init__(self, port, count, head, trickle, period=0.5):
        self.port = port
        self.head = head
        self.trickle = trickle
        self.period = period
        self.selector = selectors.DefaultSelector()
        self.closed_by_server = 0
        self._stop = threading.Event()
        for _ in range(count):
            self._open()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _open(self):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=HANG_GUARD)
        sock.sendall(self.head)
        sock.setblocking(False)
        self.selector.register(sock, selectors.EVENT_READ, [0])

    def _run(self):
        while not self._stop.is_set():
            for key, _ in self.selector.select(timeout=0):
                self.selector.unregister(key.fileobj)
                key.fileobj.close()
                self.closed_by_server += 1
                self._open()
            for key in list(self.selector.get_map().values()):
                sent = key.data
                try:
                    key.fileobj.send(self.trickle[sent[0] % len(self.trickle):][:1])
                    sent[0] += 1
                except OSError:
                    pass
            self._stop.wait(self.period)

    def close(self):
        self._stop.set()
        self._thread.join(timeout=HANG_GUARD)
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()
        self.selector.close()


class SlowClientTest(SystemTest):
    # Generous: a blocked API waits for minutes; a working one answers in milliseconds.
    ANSWER_BOUND = 5.0

    def check_api_answers_while(self, seconds):
        end = time.monotonic() + seconds
        probes = 0
        while time.monotonic() < end:
            start = time.monotonic()
            status, _, _ = call(self.server, "GET", "/api/v1")
            self.assertEqual(status, 200)
            self.assertLess(time.monotonic() - start, self.ANSWER_BOUND, f"probe {probes} waited")
            probes += 1
            time.sleep(0.2)
        self.assertGreater(probes, 0)

    def test_trickling_headers_and_bodies_leave_the_api_answering(self):
        self.server = self.start_server(server_options={"request_timeout_ms": "3000"})
        cases = (
            ("headers", b"GET /api/v1 HTTP/1.1\r\nHost: box\r\n", b"X-Slow: " + b"a" * 10000),
            ("bodies", b"PUT /api/v1/files/config/user?item=slow.txt HTTP/1.1\r\nHost: box\r\n"
                       b"Content-Length: 100000\r\n\r\n", b"b" * 100000),
        )
        for name, head, trickle in cases:
            with self.subTest(name):
                trickler = Trickler(self.server.port, 100, head, trickle)
                try:
                    self.check_api_answers_while(8)
                    if name == "headers":
                        # The request timeout ends connections whose headers never complete.
                        self.assertGreaterEqual(trickler.closed_by_server, 100)
                finally:
                    trickler.close()

PASSWORDS = {"admin": "full-secret-1", "guest": "read-secret-2", "nobody": "norole-secret-3"}


class LoginTest(SystemTest):
    def setUp(self):
        super().setUp()
        digest = os.path.join(self.work, "htdigest")
        write_htdigest(digest, PASSWORDS)
        self.server = Server(os.path.join(self.work, "server"), self.bus_dir,
                             server_options={"auth": {"file": digest, "full": "admin", "read": "guest"}})
        self.servers.append(self.server)
        self.addCleanup(self.check_sanitizers, self.server)
        self.addCleanup(self.server.stop)
        # Serving means asking for a login, and the API answering one (until it is ready the
        # login is asked for, then 503 comes).
        self.server.wait_serving = lambda: wait_until(
            lambda: self.answers(None, "/api") == 401 and self.answers("admin", "/api") == 200,
            "the server to ask for a login and serve the API")
        self.server.start()
        self.user_files = os.path.join(self.server.base, "files", "config", "user")
        os.makedirs(self.user_files, exist_ok=True)

    def answers(self, user, path):
        if self.server.proc.poll() is not None:
            raise AssertionError(f"server ended: {self.server.stderr_tail()}")
        try:
            return self.request(user, "GET", path)
        except OSError:
            return None

    def request(self, user, method, path, body=None, password=None):
        """Status of one request as user (None: no credentials)."""
        handlers = []
        if user is not None:
            manager = urllib.request.HTTPPasswordMgrWithDefaultRealm()
            manager.add_password(None, self.server.url, user, password or PASSWORDS[user])
            handlers.append(urllib.request.HTTPDigestAuthHandler(manager))
        opener = urllib.request.build_opener(*handlers)
        headers = {"Content-Type": "application/x-www-form-urlencoded"} if method == "POST" else {}
        req = urllib.request.Request(self.server.url + path, data=body, method=method, headers=headers)
        try:
            with opener.open(req, timeout=HANG_GUARD) as response:
                self.last_body = response.read()
                return response.status
        except urllib.error.HTTPError as e:
            self.last_body = e.read()
            e.close()
            return e.code

    def alive_timeout(self):
        self.assertEqual(self.request("guest", "GET", TIMEOUT_PROPS), 200)
        return json.loads(self.last_body)["device_connection_timeout_in_seconds"]

    def test_roles_decide_what_a_user_may_do(self):
        timeout = TIMEOUT_PROPS + "?device_connection_timeout_in_seconds="
        put = "/api/v1/files/config/user?item=by_{}.txt"
        cases = (
            # (what, method, path, body, {user: status}, effect(user) -> bool)
            ("browser app", "GET", "/index.html", None, {"guest": 200, "admin": 200}, None),
            ("read settings", "GET", TIMEOUT_PROPS, None, {"guest": 200, "admin": 200}, None),
            ("setting by GET", "GET", timeout + "{n}", None, {"guest": 403, "admin": 200},
             lambda n: self.alive_timeout() == str(n)),
            ("setting by POST", "POST", TIMEOUT_PROPS, b"device_connection_timeout_in_seconds={n}",
             {"guest": 403, "admin": 200}, lambda n: self.alive_timeout() == str(n)),
            ("upload", "PUT", put, b"data", {"guest": 403, "admin": 201},
             lambda n: os.path.exists(os.path.join(self.user_files, f"by_{n}.txt"))),
            ("delete", "DELETE", "/api/v1/files/config/user?item=victim.txt", None, {"guest": 403, "admin": 204},
             lambda n: not os.path.exists(victim)),
            ("operation by GET", "GET", "/api/v1/system/ops/reboot", None, {"guest": 403, "admin": 200},
             None),
        )
        victim = os.path.join(self.user_files, "victim.txt")
        with open(victim, "w") as f:
            f.write("victim\n")
        for n, (what, method, path, body, statuses, effect) in enumerate(cases, start=40):
            # The full user last: its change must be the first to happen.
            for i, user in enumerate((None, "guest", "nobody", "admin")):
                with self.subTest(what, user=user):
                    expected = statuses.get(user, 401 if user is None else 403)
                    value = f"{n}{i}"
                    fill = lambda text: text.format(value, n=value) if text else text
                    reboots_before = reboots()
                    status = self.request(user, method, fill(path), body=fill(body.decode()).encode() if body else None)
                    self.assertEqual(status, expected)
                    if effect is not None:
                        self.assertEqual(effect(value), expected < 300)
                    if what == "operation by GET":
                        self.assertEqual(reboots() - reboots_before, 1 if expected == 200 else 0)
        self.assertEqual(self.request("admin", "GET", "/api/v1", password="wrong"), 401)

        log = self.server.log_text()
        self.assertIn("with 401: no credentials", log)
        self.assertIn("with 401: invalid credentials for user 'admin'", log)
        self.assertIn("with 403: user 'guest' may only read", log)
        self.assertIn("with 403: user 'nobody' has no role", log)
        for secret in list(PASSWORDS.values()) + ["response=", "wrong"]:
            self.assertNotIn(secret, log)


    def test_a_login_answer_counts_once_and_only_for_its_request(self):
        """An Authorization header seen on the wire (or in a proxy's log) gets nothing:
        not the same request again, not another method or URI."""
        def header(method, uri, nonce, nc, user="admin"):
            return {"Authorization": digest_authorization(user, PASSWORDS[user], method, uri, nonce, nc),
                    "Content-Type": "application/x-www-form-urlencoded"}

        status, headers, _ = call(self.server, "GET", "/api")
        self.assertEqual(status, 401)
        nonce = headers["www-authenticate"].split('nonce="')[1].split('"')[0]
        self.assertNotIn("stale", headers["www-authenticate"])

        read = header("GET", "/api", nonce, "00000001")
        self.assertEqual(call(self.server, "GET", "/api", headers=read)[0], 200)
        status, headers, _ = call(self.server, "GET", "/api", headers=read)
        self.assertEqual(status, 401, "the same answer twice")
        self.assertIn("stale=true", headers["www-authenticate"])

        # Made for GET /api, sent for a reboot: by another count too.
        reboots_before = reboots()
        for nc in ("00000001", "00000002"):
            with self.subTest(nc=nc):
                status, _, _ = call(self.server, "GET", "/api/v1/system/ops/reboot",
                                    headers=header("GET", "/api", nonce, nc))
                self.assertEqual(status, 401)
        self.assertEqual(reboots(), reboots_before)

        # A settings change repeated from another connection, after a newer change.
        change = TIMEOUT_PROPS + "?device_connection_timeout_in_seconds="
        first = header("GET", change + "41", nonce, "00000003")
        self.assertEqual(call(self.server, "GET", change + "41", headers=first)[0], 200)
        self.assertEqual(call(self.server, "GET", change + "42", headers=header("GET", change + "42", nonce,
                                                                                 "00000004"))[0], 200)
        self.assertEqual(call(self.server, "GET", change + "41", headers=first)[0], 401)
        self.assertEqual(call(self.server, "POST", TIMEOUT_PROPS, b"device_connection_timeout_in_seconds=43",
                              headers=header("GET", TIMEOUT_PROPS, nonce, "00000005"))[0], 401, "other method")
        self.assertEqual(self.alive_timeout(), "42")
        # A nonce the box never gave out, with the right password: asked again, silently.
        status, headers, _ = call(self.server, "GET", "/api", headers=header("GET", "/api", "0" * 64, "00000001"))
        self.assertEqual(status, 401)
        self.assertIn("stale=true", headers["www-authenticate"])

        log = self.server.log_text()
        self.assertIn("GET /api with 401: expired or used nonce for user 'admin'", log)
        self.assertIn("GET /api/v1/system/ops/reboot with 401: invalid credentials for user 'admin'", log)


class HttpsTest(SystemTest):
    TLS_PORT = 8443

    def curl(self, pem, url):
        """(status, body) of curl trusting pem; status 0 when curl failed."""
        done = subprocess.run(["curl", "-s", "--max-time", str(int(HANG_GUARD)), "--cacert", pem, "-o", "-",
                               "-w", "\n%{http_code}", url], capture_output=True, text=True)
        if done.returncode != 0:
            return 0, done.stderr
        body, _, status = done.stdout.rpartition("\n")
        return int(status), body

    def test_api_and_app_over_tls_and_the_plain_port_as_configured(self):
        pem = os.path.join(self.work, "https.pem")
        subprocess.run([os.path.join(os.environ["OSTREL_SOURCE_DIR"], "scripts", "make-https-cert.sh"),
                        "--name", "localhost", pem], check=True, capture_output=True)
        self.assertEqual(os.stat(pem).st_mode & 0o777, 0o600)
        tls = f"https://127.0.0.1:{self.TLS_PORT}"
        for plain in ("serve", "redirect", "off"):
            with self.subTest(plain=plain):
                options = {"https": {"listen": str(self.TLS_PORT), "certificate": pem, "plain": plain},
                           "hosts": "box.example"}
                server = self.start_tls_server(plain, options)
                self.assertEqual(self.curl(pem, tls + "/api/v1")[0], 200)
                status, body = self.curl(pem, tls + "/index.html")
                self.assertEqual((status, "ostrel system test" in body), (200, True))
                self.assertEqual(self.curl(os.devnull, tls + "/api/v1")[0], 0, "an untrusted certificate was taken")
                if plain == "serve":
                    self.assertEqual(call(server, "GET", "/api/v1")[0], 200)
                    self.assertIn(b"\nostrel_https_certificate_ok 1\n", call(server, "GET", "/metrics")[2])
                elif plain == "redirect":
                    status, headers, _ = call(server, "GET", "/api/v1")
                    self.assertIn(status, (301, 302, 307, 308))
                    self.assertTrue(headers["location"].startswith("https://"), headers)
                    self.check_redirects(server)
                else:
                    with self.assertRaises(ConnectionRefusedError):
                        call(server, "GET", "/api/v1")
                self.assertEqual(server.terminate(), 0)

    def test_a_bad_certificate_closes_only_the_https_port(self):
        """The plain port serves, the log names the file and what is wrong with it,
        /metrics tells, and the application is not restarted over and over."""
        good = os.path.join(self.work, "good.pem")
        subprocess.run([os.path.join(os.environ["OSTREL_SOURCE_DIR"], "scripts", "make-https-cert.sh"),
                        "--name", "localhost", good], check=True, capture_output=True)
        with open(good) as f:
            text = f.read()
        certificate = text[text.index("-----BEGIN CERTIFICATE-----"):]
        for name, content, reason in (
                ("missing", None, "No such file or directory"),
                ("empty", "", "the file is empty"),
                ("garbage", "\x00garbage\n", "it holds no readable certificate (OpenSSL: "),
                ("key only", text[:text.index("-----BEGIN CERTIFICATE-----")],
                 "it holds no readable certificate (OpenSSL: "),
                ("certificate only", certificate, "it holds no readable private key (OpenSSL: ")):
            with self.subTest(name):
                pem = os.path.join(self.work, name.replace(" ", "-") + ".pem")
                if content is not None:
                    with open(pem, "w") as f:
                        f.write(content)
                server = self.start_server(name.replace(" ", "-"), server_options={
                    "https": {"listen": str(self.TLS_PORT), "certificate": pem, "plain": "serve"}})
                self.assertEqual(call(server, "GET", "/api/v1")[0], 200)
                with self.assertRaises(ConnectionRefusedError):
                    socket.create_connection(("127.0.0.1", self.TLS_PORT), timeout=HANG_GUARD).close()
                self.assertIn(f"ERROR [Application] SetupWebserver: the HTTPS certificate file '{pem}' cannot be "
                              f"used: {reason}", server.log_text())
                metrics = call(server, "GET", "/metrics")[2].decode()
                self.assertIn("\nostrel_https_certificate_ok 0\n", metrics)
                self.assertIn("\nostrel_application_restarts_total 0\n", metrics)
                self.assertEqual(server.terminate(), 0)

    def check_redirects(self, server):
        """The plain port sends every request to the host the client asked for, on the
        HTTPS port, with its path and query; never to a host that is not the box's."""
        tls_port = self.TLS_PORT
        for host, path, location in (
                (None, "/api/v1", f"https://127.0.0.1:{tls_port}/api/v1"),
                ("box.example", "/api/v1/files/config/user?item=a%20b.txt",
                 f"https://box.example:{tls_port}/api/v1/files/config/user?item=a%20b.txt"),
                (f"localhost:{server.port}", "/index.html", f"https://localhost:{tls_port}/index.html"),
                (f"[::1]:{server.port}", "/a%20b/", f"https://[::1]:{tls_port}/a%20b/")):
            with self.subTest(host=host, path=path):
                status, headers, _ = call(server, "GET", path, headers={"Host": host} if host else None)
                self.assertEqual((status, headers.get("location")), (308, location))
        # A POST keeps its method through a 308, so it is redirected, not served.
        status, headers, _ = call(server, "POST", TIMEOUT_PROPS, b"device_connection_timeout_in_seconds=5",
                                  {"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual((status, headers.get("location")), (308, f"https://127.0.0.1:{tls_port}{TIMEOUT_PROPS}"))
        self.assertEqual(call(server, "GET", "/api/v1", headers={"Host": f"mydomain.com:{server.port}"})[0], 403)
        with socket.create_connection(("127.0.0.1", server.port), timeout=HANG_GUARD) as sock:
            sock.sendall(b"GET /api/v1 HTTP/1.0\r\n\r\n")
            self.assertTrue(sock.recv(4096).startswith(b"HTTP/1.1 400"))

    def start_tls_server(self, name, options):
        """A server that is ready once its TLS port answers (its plain port may be off)."""
        server = Server(os.path.join(self.work, name), self.bus_dir, server_options=options)
        self.servers.append(server)
        self.addCleanup(server.stop)
        context = ssl.create_default_context(cafile=options["https"]["certificate"])

        def answers():
            if server.proc.poll() is not None:
                raise AssertionError(f"server ended with {server.proc.returncode}; stderr: {server.stderr_tail()}")
            # A server without its TLS libraries retries its set-up forever: fail at the first sign.
            log = os.path.join(server.log_dir, "ostrelserver.log")
            missing = [line for line in (server.log_text() if os.path.exists(log) else "").splitlines()
                       if "SetupWebserver: HTTPS needs" in line]
            if missing:
                raise AssertionError(missing[0])
            try:
                conn = http.client.HTTPSConnection("127.0.0.1", self.TLS_PORT, context=context, timeout=5)
                try:
                    conn.request("GET", "/api")
                    return conn.getresponse().status == 200
                finally:
                    conn.close()
            except (OSError, http.client.HTTPException):
                return False

        server.wait_serving = lambda: wait_until(answers, "the server to serve HTTPS")
        return server.start()


if __name__ == "__main__":
    unittest.main()
