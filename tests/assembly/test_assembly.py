"""The assembled server: its resource tree, the reboot operation, the file areas
(with an attack table against their roots, and uploads cut short, chunked or over
the size limit), form bodies and malformed network requests over the field bus.

Runs inside the board sandbox (CTest starts it there) with the harness of
tests/system (systest.py): the real ostrelserver on an emulated bus, its files
below the test's own directory.
"""

import hashlib
import http.client
import json
import os
import select
import socket
import struct
import unittest

from systest import (BOX_ID, HANG_GUARD, ID_TYPE_PDO, IPCONFIG1, IPCONFIG2, SystemTest, frame_id, is_message,
                     wait_until)

ETH0_CFG = "/etc/network/interfaces.d/eth0.cfg"
IMAGE_LIMIT = 100 * 1024 * 1024
# The sandbox's /data is private to the run; the names carry no dot, so the
# validators let absolute paths to them through and the roots must stop them.
OUTSIDE = "/data/outside"


def snapshot(top):
    """{relative path: (kind, content digest or link target)} of a directory tree."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(top):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, top)
            if os.path.islink(path):
                found[rel] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                found[rel] = ("dir", None)
            else:
                with open(path, "rb") as f:
                    found[rel] = ("file", hashlib.sha256(f.read()).hexdigest())
    return found


def chunked(data, piece=1 << 20):
    """data as a chunked body with its end marker."""
    out = bytearray()
    for at in range(0, len(data), piece):
        part = data[at:at + piece]
        out += b"%x\r\n" % len(part) + part + b"\r\n"
    return bytes(out + b"0\r\n\r\n")


def etc_snapshot():
    """Names, sizes and modification times below /etc (the sandbox's overlay)."""
    found = {}
    for dirpath, dirnames, filenames in os.walk("/etc"):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            found[path] = (st.st_size, st.st_mtime_ns)
    return found


class AssemblyTest(SystemTest):
    def http(self, server, method, path, body=None, headers=None):
        """(status, Content-Type, body bytes); the path goes out exactly as given."""
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=HANG_GUARD)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            response = conn.getresponse()
            return response.status, response.getheader("Content-Type"), response.read()
        finally:
            conn.close()

    def raw(self, server, request, ending="half-close"):
        """Sends raw request bytes, ends the sending side as told and returns the
        answer's status (None when the connection was dropped without one).
        ending: "half-close" (FIN, then read), "open" (read while still open),
        "close" or "reset" (gone without reading)."""
        with socket.create_connection(("127.0.0.1", server.port), timeout=HANG_GUARD) as conn:
            conn.sendall(request)
            if ending == "reset":
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            if ending in ("close", "reset"):
                return None
            if ending == "half-close":
                try:
                    conn.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
            answer = b""
            try:
                while b"\r\n" not in answer:
                    data = conn.recv(4096)
                    if not data:
                        break
                    answer += data
            except ConnectionResetError:
                pass
            return int(answer.split(b" ")[1]) if answer.startswith(b"HTTP/") else None

    def stream(self, server, head, pieces):
        """Sends head, then the pieces until the server answers; returns the status
        and how many bytes of the pieces went out before the answer came."""
        with socket.create_connection(("127.0.0.1", server.port), timeout=HANG_GUARD) as conn:
            conn.sendall(head)
            sent = 0
            for piece in pieces:
                if select.select([conn], [], [], 0)[0]:
                    break
                try:
                    conn.sendall(piece)
                except (BrokenPipeError, ConnectionResetError):
                    break
                sent += len(piece)
            answer = conn.recv(4096)
            return (int(answer.split(b" ")[1]) if answer.startswith(b"HTTP/") else None), sent

    def area(self, server, name, method, item=None, body=None):
        path = f"/api/v1/files/{name}" + ("" if item is None else f"?item={item}")
        return self.http(server, method, path, body)

    def test_resource_tree_reboot_and_devices(self):
        server = self.start_server()
        tree = [
            ("/api", ["v1"]),
            ("/api/v1", ["devicemanager", "files", "system"]),
            ("/api/v1/system", ["datetime", "network", "ops"]),
            ("/api/v1/system/ops", ["reboot"]),
            ("/api/v1/system/network", ["devices"]),
            ("/api/v1/system/network/devices", ["can0", "eth0"]),
            ("/api/v1/system/network/devices/eth0", ["props"]),
            ("/api/v1/system/network/devices/can0", ["props"]),
            ("/api/v1/system/datetime", ["props"]),
            ("/api/v1/files", ["applog", "config", "syslog", "update"]),
            ("/api/v1/files/config", ["system", "user"]),
        ]
        for path, children in tree:
            with self.subTest(path):
                status, _, body = self.http(server, "GET", path)
                self.assertEqual(status, 200)
                self.assertEqual(json.loads(body), [{"id": c} for c in children])

        # The reboot reaches the platform once and answers an empty array; the other
        # methods are refused without rebooting.
        calls_log = os.environ["OSTREL_SANDBOX_LOG"]
        with open(calls_log) as f:
            calls_before = f.read().splitlines()
        for method in ("POST", "PUT", "DELETE"):
            with self.subTest(method):
                form = {"Content-Type": "application/x-www-form-urlencoded"}
                self.assertEqual(self.http(server, method, "/api/v1/system/ops/reboot", b"x=1", form)[0], 500)
        status, _, body = self.http(server, "GET", "/api/v1/system/ops/reboot")
        self.assertEqual((status, json.loads(body)), (200, []))
        with open(calls_log) as f:
            self.assertEqual(f.read().splitlines()[len(calls_before):], ["reboot"])

        # Devices on the bus appear below the device manager.
        self.start_sim(["addr=5,loops=2"], alive_ms=500)
        entry = server.wait_device(5, "discovered", lambda e: e["num-control-loops"] == "2")
        self.assertEqual(entry["state"], "NEW")
        self.assertEqual([c["id"] for c in server.get("/api/v1/devicemanager/devices/5/cloops")], ["0", "1"])

    def test_file_areas_store_serve_replace_and_delete(self):
        server = self.start_server()
        user = os.path.join(server.base, "files", "config", "user")
        # Names the validators refuse are left out of listings.
        for name in (".hidden", "bad-name.txt"):
            with open(os.path.join(user, name), "w") as f:
                f.write("not listed\n")

        self.assertEqual(self.area(server, "config/user", "PUT", "sub/new/a.txt", b"hello\n")[0], 201)
        self.assertEqual(self.area(server, "config/user", "PUT", "config.json", b'{"a": 1}\n')[0], 201)
        with open(os.path.join(user, "sub", "new", "a.txt"), "rb") as f:
            self.assertEqual(f.read(), b"hello\n")

        status, content_type, body = self.area(server, "config/user", "GET", "sub/new/a.txt")
        self.assertEqual((status, body), (200, b"hello\n"))
        self.assertTrue(content_type.startswith("text/plain"), content_type)
        status, content_type, body = self.area(server, "config/user", "GET", "config.json")
        self.assertEqual((status, body), (200, b'{"a": 1}\n'))
        self.assertTrue(content_type.startswith("application/json"), content_type)

        status, _, body = self.area(server, "config/user", "GET")
        self.assertEqual((status, json.loads(body)), (200, {"config.json": "file", "sub": "directory"}))
        self.assertEqual(json.loads(self.area(server, "config/user", "GET", "sub")[2]), {"new": "directory"})

        # Replace, then delete: a non-empty directory stays, an empty one goes.
        self.assertEqual(self.area(server, "config/user", "PUT", "sub/new/a.txt", b"second\n")[0], 201)
        self.assertEqual(self.area(server, "config/user", "GET", "sub/new/a.txt")[2], b"second\n")
        self.assertEqual(self.area(server, "config/user", "DELETE", "sub")[0], 500)
        self.assertTrue(os.path.exists(os.path.join(user, "sub", "new", "a.txt")))
        self.assertEqual(self.area(server, "config/user", "DELETE", "sub/new/a.txt")[0], 204)
        self.assertEqual(self.area(server, "config/user", "DELETE", "sub/new")[0], 204)
        self.assertEqual(os.listdir(os.path.join(user, "sub")), [])
        self.assertEqual(self.area(server, "config/user", "GET", "sub/new/a.txt")[0], 500)

        # The update area takes exactly one name.
        update = os.path.join(server.base, "files", "update")
        for item, expected in (("Update.img", 400), ("other.img", 400), ("update.img", 201)):
            with self.subTest(update=item):
                self.assertEqual(self.area(server, "update", "PUT", item, b"image")[0], expected)
        self.assertEqual(os.listdir(update), ["update.img"])
        self.assertEqual(self.area(server, "update", "GET", "update.img")[::2], (200, b"image"))
        # It lists like every other area: the one file it holds.
        status, _, body = self.area(server, "update", "GET")
        self.assertEqual((status, json.loads(body)), (200, {"update.img": "file"}))

        # The application log is readable through its area.
        status, _, body = self.area(server, "applog", "GET", "ostrelserver.log")
        self.assertEqual(status, 200)
        self.assertIn(b"Starting Quendo Ostrelbox Server", body)

    def test_attacks_on_the_file_areas_fail_and_change_nothing_outside(self):
        server = self.start_server()
        root = os.path.join(server.base, "files", "config", "system")
        os.makedirs(OUTSIDE, exist_ok=True)
        with open(os.path.join(OUTSIDE, "secret"), "w") as f:
            f.write("secret\n")
        os.symlink(OUTSIDE, os.path.join(root, "escape"))
        os.symlink(os.path.join(OUTSIDE, "secret"), os.path.join(root, "pw"))
        os.symlink("/etc", os.path.join(root, "etc"))
        stray = f"/tmp/ostrelattack{os.getpid()}"
        outside_before, etc_before, root_before = snapshot(OUTSIDE), etc_snapshot(), snapshot(root)

        attacks = [
            # (method, item, expected status)
            ("GET", "../../../../../data/outside/secret", 400),
            ("GET", "%2e%2e/%2e%2e/outside/secret", 400),
            ("GET", "/data/outside/secret", 400),
            ("GET", "/etc/passwd", 400),
            ("GET", "escape/secret", 400),
            ("GET", "escape", 400),
            ("GET", "pw", 400),
            ("GET", "etc/passwd", 400),
            ("GET", ".hidden", 400),
            ("PUT", "../evil", 400),
            ("PUT", "%2e%2e/evil", 400),
            ("PUT", "/data/outside/evil", 400),
            ("PUT", "/data/outside/new/evil", 400),
            ("PUT", stray, 400),
            ("PUT", "/etc/evil", 400),
            ("PUT", "escape/evil", 400),
            ("PUT", "etc/evil", 400),
            # The new directory lies below the root by name, but the way there is a link.
            ("PUT", "escape/new/evil", 500),
            ("PUT", "sub/../../evil", 400),
            ("PUT", "", 400),
            ("PUT", "my-file.txt", 400),
            ("PUT", ".hidden", 400),
            ("PUT", "a.b.c", 400),
            ("PUT", "dir.d/file", 400),
            ("DELETE", "", 400),
            ("DELETE", "/data/outside/secret", 400),
            ("DELETE", "escape/secret", 400),
            ("DELETE", "pw", 400),
            ("DELETE", "escape", 400),
            ("DELETE", "../outside/secret", 400),
            ("DELETE", "etc/hostname", 400),
        ]
        for method, item, expected in attacks:
            with self.subTest(method=method, item=item):
                status, _, body = self.area(server, "config/system", method, item,
                                            b"evil\n" if method == "PUT" else None)
                self.assertEqual(status, expected, body)
                self.assertNotIn(b"secret", body)

        # A path segment in the URL is a child id, never a file.
        for path in ("/api/v1/files/config/system/..%2f..%2f..%2fetc", "/api/v1/files/config/system/escape"):
            with self.subTest(path=path):
                self.assertEqual(self.http(server, "GET", path)[0], 404)

        self.assertEqual(snapshot(OUTSIDE), outside_before)
        self.assertEqual(etc_snapshot(), etc_before)
        self.assertEqual(snapshot(root), root_before)
        self.assertFalse(os.path.exists(stray))
        self.assertFalse(os.path.exists(os.path.join(server.base, "files", "config", "evil")))

        # An upload over a link inside the root replaces the link, never its target.
        self.assertEqual(self.area(server, "config/system", "PUT", "pw", b"mine\n")[0], 201)
        self.assertFalse(os.path.islink(os.path.join(root, "pw")))
        self.assertEqual(snapshot(OUTSIDE), outside_before)

    def test_only_whole_uploads_within_the_limit_replace_a_file(self):
        server = self.start_server(server_options={"hosts": "box"})  # the raw requests' Host
        image = os.path.join(server.base, "files", "update", "update.img")
        old = b"old image\n" * 1000
        at_limit = b"L" * IMAGE_LIMIT
        over = str(IMAGE_LIMIT + 1).encode()
        head = b"PUT /api/v1/files/update?item=update.img HTTP/1.1\r\nHost: box\r\n"
        chunked_head = head + b"Transfer-Encoding: chunked\r\n\r\n"
        announced = lambda length, name=b"Content-Length": head + name + b": " + length + b"\r\n\r\n"
        cases = [
            # (name, request, ending, expected status, content afterwards or None for the old one)
            ("cut short by a disconnect", announced(b"10000") + b"x" * 5000, "close", None, None),
            ("cut short by a reset", announced(b"10000") + b"x" * 5000, "reset", None, None),
            ("cut short by a half-close", announced(b"10000") + b"x" * 5000, "half-close", 400, None),
            ("chunked, cut short", chunked_head + b"5\r\nhello\r\n", "half-close", 400, None),
            ("chunked, whole", chunked_head + chunked(b"chunked image"), "half-close", 201, b"chunked image"),
            # Over the limit: answered at once, before the body is read, while the client still sends.
            ("one byte over", announced(over) + b"x" * 1024, "open", 400, None),
            ("with a plus sign", announced(b"+" + over) + b"x" * 1024, "open", 400, None),
            ("with a trailing blank", announced(over + b" ") + b"x" * 1024, "open", 400, None),
            ("with leading zeros", announced(b"00000000000" + over) + b"x" * 1024, "open", 400, None),
            ("lower-case header name", announced(over, b"content-length") + b"x" * 1024, "open", 400, None),
            ("exactly at the limit", announced(str(IMAGE_LIMIT).encode()) + at_limit, "half-close", 201, at_limit),
            ("chunked, exactly at the limit", chunked_head + chunked(at_limit), "half-close", 201, at_limit),
            ("chunked, one byte over", chunked_head + chunked(at_limit + b"L"), "half-close", 400, None),
        ]
        cut_short = "before it was complete; nothing stored"
        for name, request, ending, expected, content in cases:
            with self.subTest(name):
                with open(image, "wb") as f:
                    f.write(old)
                ended = server.log_text().count(cut_short)
                self.assertEqual(self.raw(server, request, ending), expected)
                if ending in ("close", "reset"):
                    # The server has given up on the request before the file is judged.
                    wait_until(lambda: server.log_text().count(cut_short) > ended, "the upload to end")
                with open(image, "rb") as f:
                    stored = f.read()
                self.assertTrue(stored == (old if content is None else content),
                                f"update.img holds {len(stored)} bytes")
                self.assertEqual(os.listdir(os.path.dirname(image)), ["update.img"])

        # A chunked body over the limit is answered once it passes the limit, while the
        # client is still sending: the server stopped reading it.
        with open(image, "wb") as f:
            f.write(old)
        piece = b"%x\r\n" % (1 << 20) + b"L" * (1 << 20) + b"\r\n"
        status, sent = self.stream(server, chunked_head, [piece] * 200)
        self.assertEqual(status, 400)
        self.assertLess(sent, 150 * len(piece))
        with open(image, "rb") as f:
            self.assertTrue(f.read() == old)
        self.assertEqual(os.listdir(os.path.dirname(image)), ["update.img"])

    def test_form_bodies_are_acted_on_only_when_whole(self):
        server = self.start_server(server_options={"hosts": "box"})  # the raw requests' Host
        path = "/api/v1/devicemanager/props"
        key = "device_connection_timeout_in_seconds"
        form = {"Content-Type": "application/x-www-form-urlencoded"}
        timeout = lambda: server.get(path)[key]
        # The value straddles byte 2047 of the body.
        body = ("pad=" + "p" * (2047 - len("pad=") - len(f"&{key}=60")) + f"&{key}=6000").encode()
        self.assertEqual(self.http(server, "POST", path, body, form)[0], 200)
        self.assertEqual(timeout(), "6000")
        head = f"POST {path} HTTP/1.1\r\nHost: box\r\nContent-Type: application/x-www-form-urlencoded\r\n".encode()
        cases = [
            ("larger than a form may be", head + b"Content-Length: 65537\r\n\r\n" + f"{key}=7".encode(), "open"),
            ("cut short by a half-close", head + b"Content-Length: 100\r\n\r\n" + f"{key}=7".encode(),
             "half-close"),
            ("chunked, cut short", head + b"Transfer-Encoding: chunked\r\n\r\n" + b"%x\r\n" % len(key + "=7") +
             f"{key}=7\r\n".encode(), "half-close"),
        ]
        for name, request, ending in cases:
            with self.subTest(name):
                self.assertEqual(self.raw(server, request, ending), 400)
                self.assertEqual(timeout(), "6000")
        chunked_form = head + b"Transfer-Encoding: chunked\r\n\r\n" + chunked(f"{key}=9".encode(), 5)
        self.assertEqual(self.raw(server, chunked_form), 200)
        self.assertEqual(timeout(), "9")

    def test_unfinished_uploads_are_removed_at_start_and_a_missing_image_is_no_error(self):
        server = self.start_server()
        update = os.path.join(server.base, "files", "update")
        user = os.path.join(server.base, "files", "config", "user")
        # No image yet: the browser's probe answers 500 as before, and the log holds no error for it.
        self.assertEqual(self.area(server, "update", "GET", "update.img")[0], 500)
        self.assertNotIn("ERROR", "".join(line for line in server.log_text().splitlines(True)
                                          if "update.img" in line or "EXCEPTION" in line))

        server.terminate()
        leftovers = [os.path.join(update, ".upload.17.tmp"), os.path.join(user, "sub", ".upload.4711.tmp")]
        os.makedirs(os.path.join(user, "sub"))
        for path in leftovers + [os.path.join(user, "sub", "keep.txt")]:
            with open(path, "w") as f:
                f.write("partial")
        server.start()
        for path in leftovers:
            self.assertFalse(os.path.exists(path), path)
        self.assertEqual(json.loads(self.area(server, "config/user", "GET", "sub")[2]), {"keep.txt": "file"})
        self.assertIn("Removed unfinished upload", server.log_text())

    def test_malformed_network_requests_change_nothing(self):
        with open(ETH0_CFG) as f:
            cfg = f.read()
        server = self.start_server()
        bus = self.open_bus()
        calls_log = os.environ["OSTREL_SANDBOX_LOG"]
        with open(calls_log) as f:
            calls = len(f.read().splitlines())
        current1 = bytes([2, 7, 168, 192, 1])
        current2 = bytes([1, 7, 168, 192, 255, 255, 255, 0])

        cases = [
            # (object, payload, answer, log line or None)
            (IPCONFIG1, bytes([1, 0, 0, 1]), current1, "IPConfig1 request with invalid data ignored:  1 0 0 1"),
            (IPCONFIG1, bytes([0, 0, 0, 0xff]), current1,
             "IPConfig1 request with invalid data ignored:  0 0 0 ff"),
            (IPCONFIG1, bytes([20, 1, 168, 192, 7]), current1,
             "IPConfig1 set request with invalid network type 7 ignored!"),
            (IPCONFIG1, bytes([20, 1, 168, 192, 255, 0, 0, 0]), current1,
             "IPConfig1 set request with invalid network type 255 ignored!"),
            (IPCONFIG1, bytes([1]), current1, None),
            (IPCONFIG2, bytes([1, 1, 168, 192, 255, 255]), current2, None),
        ]
        for obj, payload, answer, line in cases:
            with self.subTest(obj=hex(obj), payload=payload.hex()):
                got = bus.request(frame_id(BOX_ID, ID_TYPE_PDO, 0, obj), payload,
                                  lambda f, obj=obj: is_message(f, BOX_ID, ID_TYPE_PDO, obj, 0),
                                  f"the box's answer to {obj:#x}")
                self.assertEqual(got.data, answer)
                if line:
                    self.assertIn(line, server.log_text())

        with open(ETH0_CFG) as f:
            self.assertEqual(f.read(), cfg)
        self.assertFalse(os.path.exists(ETH0_CFG + ".apply"))
        with open(calls_log) as f:
            self.assertEqual(f.read().splitlines()[calls:], [])
        self.assertEqual(server.stderr_lines.count("main: Creating application..."), 1)
        self.assertIsNone(server.proc.poll())


if __name__ == "__main__":
    unittest.main()
