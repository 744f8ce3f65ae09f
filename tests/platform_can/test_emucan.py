"""The Python bus module (tools/emucan/emucan.py) against the C++ tools.

usage: test_emucan.py <emucan-send> <emucan-dump>   (emucan.py on PYTHONPATH)
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import emucan

SEND = DUMP = None


class EmucanModuleTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="ostrel-emucan-")
        self.bus = os.path.join(self.root, "bus")
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()
            for stream in (p.stdout, p.stderr):
                if stream:
                    stream.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def start_dump(self, *args):
        p = subprocess.Popen([DUMP, *args, self.bus], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
        self.procs.append(p)
        self.assertIn("listening on", p.stderr.readline())
        return p

    def test_frames_from_python_reach_the_tools(self):
        dump = self.start_dump("-L", "-n", "3")
        with emucan.Node(self.bus) as node:
            self.assertTrue(os.path.exists(node.path))
            self.assertEqual(1, node.send_ext(0x047FF085, b"\x01\x02"))
            node.send(0x123, b"\xde\xad")                      # standard: the port drops it
            node.send(emucan.ERR_FLAG | 0x40, bytes(8))         # error frame: logged, dropped
            node.send_datagram(b"no frame")                     # wrong size: ignored
            node.send(*emucan.parse_frame("1FFFFFFF#11.22.33.44.55.66.77.88"))
            node.send_ext(0x5)
            out, err = dump.communicate(timeout=30)
        self.assertEqual("bus 047FF085#0102\nbus 1FFFFFFF#1122334455667788\nbus 00000005#\n", out)
        self.assertIn("OnReadSuccess: CAN-ERROR: CAN_ERR_BUSOFF | ", err)
        self.assertFalse(os.path.exists(node.path))             # left the bus

    def test_frames_from_the_tools_reach_python(self):
        with emucan.Node(self.bus) as node:
            subprocess.run([SEND, self.bus, "123#DEADBEEF", "047FF085#0102", "20000004#"], check=True,
                           timeout=30)
            frames = [node.recv(timeout=10) for _ in range(3)]
            self.assertEqual(["123#DEADBEEF", "047FF085#0102", "00000004#"], [str(f) for f in frames])
            self.assertFalse(frames[0].is_extended)
            self.assertTrue(frames[1].is_extended)
            self.assertEqual(0x047FF085, frames[1].arbitration_id)
            self.assertTrue(frames[2].is_error)
            self.assertIsNone(node.recv(timeout=0.05))

    def test_nodes_see_each_other_and_clean_up_after_the_dead(self):
        with emucan.Node(self.bus) as a, emucan.Node(self.bus) as b:
            dump = self.start_dump()
            self.assertEqual(2, a.send_ext(0x1, b"\x07"))       # b and the dump
            self.assertEqual(emucan.Frame(emucan.EFF_FLAG | 1, b"\x07"), b.recv(timeout=10))
            self.assertIsNone(a.recv(timeout=0.05))             # never to oneself
            self.assertIn("00000001   [1]  07", dump.stdout.readline())
            dump.kill()
            dump.wait()
            self.assertEqual(1, a.send_ext(0x2))                # the dump refused: its file is removed
            self.assertEqual(sorted([a.name, b.name]),
                             sorted(n for n in os.listdir(self.bus) if n.endswith(".sock")))

    def test_a_node_that_does_not_read_costs_a_bounded_wait(self):
        with emucan.Node(self.bus) as sender, emucan.Node(self.bus) as stuck:
            start = time.monotonic()
            taken = [sender.send_ext(0x3, bytes([i])) for i in range(30)]
            # Hang guard, not a measurement: a sender that blocked would never return.
            self.assertLess(time.monotonic() - start, 20)
            self.assertIn(0, taken)                              # the full queue lost frames
            self.assertEqual(0, stuck.recv(timeout=1).data[0])  # the first ones are there

    def test_a_datagram_of_several_frames_is_received_frame_by_frame(self):
        with emucan.Node(self.bus) as node:
            frames = [emucan.pack_frame(emucan.EFF_FLAG | i, bytes([i])) for i in range(70)]
            raw = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            try:
                for datagram in (b"", frames[0] + b"\x00",           # no whole frames
                                 b"".join(frames[:65]),               # more than a datagram carries
                                 b"".join(frames[:2]), frames[2]):    # two, then one
                    raw.sendto(datagram, node.path)
            finally:
                raw.close()
            self.assertEqual([0, 1, 2], [node.recv(timeout=10).data[0] for _ in range(3)])
            self.assertIsNone(node.recv(timeout=0.05))

            # Frames a C++ node has waiting go out together and arrive in order.
            subprocess.run([SEND, self.bus] + ["%08X#%02X" % (0x100 + i, i) for i in range(40)], check=True,
                           timeout=30)
            self.assertEqual(list(range(40)), [node.recv(timeout=10).data[0] for _ in range(40)])

    def test_pack_and_parse(self):
        self.assertEqual(16, len(emucan.pack_frame(emucan.EFF_FLAG | 1, b"\x01")))
        self.assertEqual(emucan.Frame(0x80000001, b"\x01"),
                         emucan.unpack_frame(emucan.pack_frame(0x80000001, b"\x01")))
        for bad in ("12#00", "123", "800#00", "1FFFFFFF#123"):
            with self.assertRaises(ValueError, msg=bad):
                emucan.parse_frame(bad)
        with self.assertRaises(ValueError):
            emucan.pack_frame(1, bytes(9))


if __name__ == "__main__":
    SEND, DUMP = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
