"""The API around the application's restarts inside the process: while requests
keep coming, every answer has a status line and a status the request can have
(its own, or 503 while the box restarts); a connection may close or be refused,
but a GET is never answered 404, a PUT or DELETE never 401, and no file comes back
without its headers.

Runs inside the board sandbox (CTest starts it there) with the harness of
systest.py.
"""

import os
import random
import socket
import threading
import unittest

from systest import HANG_GUARD, SystemTest, wait_until

CAN0_PROPS = "/api/v1/system/network/devices/can0/props"
USER_FILES = "/api/v1/files/config/user"
RESTARTS = 5
CLIENTS = 6
# Far above any answer's time; a client that waits this long waits forever.
ANSWER_GUARD = 10


def exchange(port, raw):
    """Everything the server sent for one request; b"" when it closed without an answer."""
    data = b""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=ANSWER_GUARD) as sock:
            sock.sendall(raw)
            sock.shutdown(socket.SHUT_WR)
            while True:
                piece = sock.recv(65536)
                if not piece:
                    return data
                data += piece
    except (ConnectionRefusedError, ConnectionResetError, BrokenPipeError):
        return b""
    except socket.timeout:
        return b"WAITING " + data[:80]


def request(method, path, body=b"", headers=""):
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n{headers}Content-Length: {len(body)}\r\n\r\n"
    return head.encode() + body


def announced_length(data):
    """The Content-Length of an answer and the body that came with it."""
    head, _, body = data.partition(b"\r\n\r\n")
    length = [int(line.split(b":")[1]) for line in head.split(b"\r\n") if line.lower().startswith(b"content-length:")]
    return length, body


class RestartTest(SystemTest):
    def test_requests_during_restarts_get_whole_answers(self):
        server = self.start_server()
        user_files = os.path.join(server.base, "files", "config", "user")
        os.makedirs(user_files, exist_ok=True)
        # Large enough that a restart often lands while it is being sent.
        content = os.urandom(512 * 1024)
        with open(os.path.join(user_files, "restart.bin"), "wb") as f:
            f.write(content)

        stop = threading.Event()
        faults = []
        seen = {}
        lock = threading.Lock()

        def judge(what, data, allowed):
            """The status of an answer, checked; None when the connection closed first."""
            if not data:
                return None
            status = int(data[9:12]) if data.startswith(b"HTTP/1.1 ") and data[9:12].isdigit() else 0
            with lock:
                seen[(what, status)] = seen.get((what, status), 0) + 1
                if status not in allowed:
                    faults.append(f"{what}: {data[:80]!r}")
            return status

        def client(n):
            while not stop.is_set():
                judge("device list", exchange(server.port, request("GET", "/api/v1/devicemanager/devices")),
                      (200, 503))
                data = exchange(server.port, request("GET", USER_FILES + "?item=restart.bin"))
                if judge("file GET", data, (200, 503)) == 200:
                    length, body = announced_length(data)
                    # Cut short by a restart is allowed; more or other bytes are not.
                    if length != [len(content)] or not content.startswith(body):
                        with lock:
                            faults.append(f"file GET: Content-Length {length}, {len(body)} bytes of body")
                # Ranges that end or start past the end: clipped, or 416; the answer announces what it carries.
                start = random.randrange(2 * len(content))
                for path in (USER_FILES + "?item=restart.bin", "/index.html"):
                    data = exchange(server.port, request("GET", path, headers=f"Range: bytes={start}-{start + 9}\r\n"))
                    if judge("range GET", data, (206, 416, 503)) in (206, 416):
                        length, body = announced_length(data)
                        if len(length) != 1 or length[0] < len(body) or length[0] > 10:
                            with lock:
                                faults.append(f"range GET {path}: Content-Length {length}, {len(body)} bytes of body")
                    start = random.randrange(80)
                item = f"{USER_FILES}?item=client{n}.txt"
                if judge("PUT", exchange(server.port, request("PUT", item, b"x" * 1000)), (201, 503)) == 201:
                    judge("DELETE", exchange(server.port, request("DELETE", item)), (204, 503))

        clients = [threading.Thread(target=client, args=(n,)) for n in range(CLIENTS)]
        for thread in clients:
            thread.start()
        def set_bitrate():
            try:
                return server.request("POST", CAN0_PROPS, {"bitrate": "500000"})[0] == 200
            except OSError:
                return False

        try:
            for _ in range(RESTARTS):
                mark = server.stderr_mark()
                # Setting the bitrate restarts the application, even to the same value.
                wait_until(set_bitrate, "the bitrate to be taken")
                server.wait_stderr("main: Application restart requested...", mark)
                server.wait_serving()
        finally:
            stop.set()
            for thread in clients:
                thread.join(timeout=HANG_GUARD)
        self.assertEqual(faults, [], f"answers seen: {seen}")
        self.assertGreater(seen.get(("file GET", 200), 0), 0, seen)


if __name__ == "__main__":
    unittest.main()
