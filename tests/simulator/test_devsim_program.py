"""The ostrel-devsim program on an emulated bus: command line, frames, control socket.

    test_devsim_program.py <path of ostrel-devsim>

Needs the emucan module on PYTHONPATH. Timeouts here only guard against hangs.
"""

import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import emucan

DEVSIM = sys.argv.pop(1)
HANG_GUARD = 20.0
QUICK_INFO = 0x3FF0


def request(device, id_type, loop, obj):
    return emucan.EFF_FLAG | id_type << 24 | loop << 22 | obj << 8 | 0x80 | device


def wait_for(node, predicate):
    deadline = time.monotonic() + HANG_GUARD
    while time.monotonic() < deadline:
        frame = node.recv(timeout=0.5)
        if frame and predicate(frame):
            return frame
    raise AssertionError("expected frame did not come")


class Control:
    def __init__(self, path):
        deadline = time.monotonic() + HANG_GUARD
        while not os.path.exists(path):
            if time.monotonic() > deadline:
                raise AssertionError("control socket never appeared")
            time.sleep(0.05)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(HANG_GUARD)
        self.sock.connect(path)
        self.buf = b""

    def __call__(self, line):
        self.sock.sendall(line.encode() + b"\n")
        lines = []
        while True:
            while b"\n" not in self.buf:
                chunk = self.sock.recv(4096)
                if not chunk:
                    raise AssertionError("control socket closed")
                self.buf += chunk
            text, self.buf = self.buf.split(b"\n", 1)
            lines.append(text.decode())
            if text.startswith(b"ok") or text.startswith(b"error:"):
                return lines


class DevsimProgram(unittest.TestCase):
    def test_help_and_usage_errors(self):
        out = subprocess.run([DEVSIM, "--help"], capture_output=True, text=True, timeout=HANG_GUARD)
        self.assertEqual(out.returncode, 0)
        self.assertIn("Control protocol", out.stdout)
        self.assertIn("0x0020  set point", out.stdout)
        self.assertIn("drop ADDR N|off", out.stdout)
        for bad in (["--bus-dir", "/tmp/x", "--device", "addr=127"], ["--bogus"], []):
            out = subprocess.run([DEVSIM] + bad, capture_output=True, text=True, timeout=HANG_GUARD)
            self.assertEqual(out.returncode, 2, bad)
            self.assertIn("ostrel-devsim:", out.stderr)

    def test_devices_on_the_bus_and_control(self):
        with tempfile.TemporaryDirectory() as tmp:
            bus = os.path.join(tmp, "bus")
            ctl = os.path.join(tmp, "ctl")
            os.mkdir(bus)
            with emucan.Node(bus) as node:
                proc = subprocess.Popen([DEVSIM, "--bus-dir", bus, "--control", ctl, "--alive-period", "200",
                                         "--device", "addr=5,loops=2,version=2.13", "--exec", "error 5 42 1"],
                                        stderr=subprocess.PIPE, text=True)
                try:
                    control = Control(ctl)
                    alive = wait_for(node, lambda f: f.can_id == emucan.EFF_FLAG | 5)
                    self.assertEqual(alive.data[:5], bytes([5, 1, 2, 13, 0x0A]))  # 2 loops, error flag

                    node.send(request(5, 4, 1, QUICK_INFO))
                    answer = wait_for(node, lambda f: (f.can_id & 0xFF) == 5 and ((f.can_id >> 24) & 0x1F) == 4)
                    self.assertEqual((answer.can_id >> 22) & 3, 1)
                    self.assertEqual(len(answer.data), 8)

                    self.assertEqual(control("silent 5")[-1], "ok")
                    self.assertIn(" silent ", control("status 5")[0])
                    self.assertTrue(control("flood 9 10")[-1].startswith("error:"))
                    self.assertEqual(control("quit")[-1], "ok")
                    self.assertEqual(proc.wait(timeout=HANG_GUARD), 0)
                    self.assertFalse(os.path.exists(ctl))
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                    proc.stderr.close()


if __name__ == "__main__":
    unittest.main()
