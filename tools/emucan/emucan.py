"""Join an emulated CAN bus from Python (standard library only).

The bus is a directory. Every node binds its own AF_UNIX datagram socket in it,
named "*.sock". A frame is 16 bytes laid out as Linux ``struct can_frame`` in
host byte order: can_id (uint32, with the flags of SocketCAN: 0x80000000
extended frame, 0x20000000 error frame), length (uint8), three zero bytes,
eight data bytes. A datagram carries one to 64 frames back to back (a node
sends the frames it has waiting together). Sending means sending the datagram
to every other node's socket; a node that refuses is gone and its socket file
is removed; a node whose queue stays full for about 50 ms loses the datagram.

    import emucan
    with emucan.Node("/tmp/bus") as node:
        node.send(emucan.EFF_FLAG | 0x047FF085, b"\\x01\\x02")
        frame = node.recv(timeout=1.0)      # emucan.Frame or None
        if frame and frame.is_extended:
            print(hex(frame.arbitration_id), frame.data.hex())

Unlike the server's CAN port, a Node hands over every frame as it came (flags
included, standard and error frames too); recv() skips datagrams that are not
whole frames.
"""

import collections
import errno
import os
import random
import select
import socket
import struct
import time

EFF_FLAG = 0x80000000
RTR_FLAG = 0x40000000
ERR_FLAG = 0x20000000
EFF_MASK = 0x1FFFFFFF
SFF_MASK = 0x000007FF

FRAME_SIZE = 16
MAX_FRAMES_PER_DATAGRAM = 64
_FRAME = struct.Struct("=IB3x8s")
PEER_FULL_WAIT = 0.050
_STALE_SOCKET_AGE = 2.0
_GONE = (errno.ECONNREFUSED, errno.ENOENT, errno.ENOTCONN, errno.ECONNRESET, errno.EPIPE)

__all__ = ["EFF_FLAG", "RTR_FLAG", "ERR_FLAG", "EFF_MASK", "SFF_MASK", "FRAME_SIZE",
           "Frame", "Node", "pack_frame", "unpack_frame", "parse_frame"]


class Frame(collections.namedtuple("Frame", "can_id data")):
    """One received frame: can_id is the whole identifier word (flags included)."""

    @property
    def is_extended(self):
        return bool(self.can_id & EFF_FLAG)

    @property
    def is_error(self):
        return bool(self.can_id & ERR_FLAG)

    @property
    def arbitration_id(self):
        """The identifier without flags: 29 bits for extended frames, 11 for standard ones."""
        return self.can_id & (EFF_MASK if self.is_extended else SFF_MASK)

    def __str__(self):
        ident = "%08X" % (self.can_id & EFF_MASK) if self.is_extended or self.is_error \
            else "%03X" % (self.can_id & SFF_MASK)
        return "%s#%s" % (ident, self.data.hex().upper())


def pack_frame(can_id, data=b""):
    """The 16-byte datagram of a frame; can_id is the whole identifier word."""
    data = bytes(data)
    if len(data) > 8:
        raise ValueError("a CAN frame has at most 8 data bytes")
    return _FRAME.pack(can_id & 0xFFFFFFFF, len(data), data.ljust(8, b"\0"))


def unpack_frame(datagram):
    """Frame of a 16-byte datagram (a length above 8 is cut to 8)."""
    if len(datagram) != FRAME_SIZE:
        raise ValueError("a frame datagram has %d bytes, not %d" % (FRAME_SIZE, len(datagram)))
    can_id, length, data = _FRAME.unpack(datagram)
    return Frame(can_id, data[:min(length, 8)])


def parse_frame(text):
    """(can_id, data) of cansend syntax: 3 hex digits standard, 8 extended
    (the extended flag is added unless the error flag is set), data as hex
    pairs optionally separated by '.'."""
    ident, sep, data = text.partition("#")
    if not sep or len(ident) not in (3, 8):
        raise ValueError("expected <id>#<data> with a 3 or 8 digit hex id: %r" % text)
    can_id = int(ident, 16)
    if len(ident) == 3:
        if can_id > SFF_MASK:
            raise ValueError("a standard identifier is at most 7FF")
    elif not can_id & ERR_FLAG:
        can_id |= EFF_FLAG
    return can_id, bytes.fromhex(data.replace(".", ""))


class Node:
    """One node on the bus in bus_dir (created if missing)."""

    def __init__(self, bus_dir):
        self.bus_dir = bus_dir
        os.makedirs(bus_dir, exist_ok=True)
        base = "%d-py-%08x" % (os.getpid(), random.getrandbits(32))
        self.name = base + ".sock"
        self.path = os.path.join(bus_dir, self.name)
        bind_path = os.path.join(bus_dir, base + ".bind")
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        try:
            self._sock.bind(bind_path)
            # Bound under a name senders ignore, then renamed: never visible
            # to a sender before it can receive.
            os.rename(bind_path, self.path)
        except OSError:
            self._sock.close()
            try:
                os.unlink(bind_path)
            except OSError:
                pass
            raise
        self._peers = {}     # name -> connected socket
        self._stalled = set()
        self._received = collections.deque()  # frames of a datagram not yet returned

    # -- sending ----------------------------------------------------------------
    def send(self, can_id, data=b""):
        """Sends one frame to every other node; can_id is the whole identifier
        word (EFF_FLAG | id for an extended frame). Returns the number of
        nodes that took it."""
        return self.send_datagram(pack_frame(can_id, data))

    def send_ext(self, ident, data=b""):
        """Sends an extended frame with a 29-bit identifier."""
        return self.send(EFF_FLAG | (ident & EFF_MASK), data)

    def send_datagram(self, payload):
        """Sends raw bytes as one datagram to every other node (for testing
        how nodes treat malformed datagrams)."""
        names = [n for n in os.listdir(self.bus_dir) if n.endswith(".sock") and n != self.name]
        for gone in set(self._peers) - set(names):
            self._drop(gone)
        deadline = time.monotonic() + PEER_FULL_WAIT
        delivered = 0
        for name in names:
            result = self._send_to(name, payload, deadline)
            if result == "gone":
                self._drop(name)
                try:
                    os.unlink(os.path.join(self.bus_dir, name))
                except OSError:
                    pass
            elif result == "sent":
                delivered += 1
        return delivered

    def _send_to(self, name, payload, deadline):
        path = os.path.join(self.bus_dir, name)
        sock = self._peers.get(name)
        if sock is None:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            sock.setblocking(False)
            try:
                sock.connect(path)
            except OSError as e:
                sock.close()
                if e.errno == errno.ECONNREFUSED:
                    try:
                        if time.time() - os.lstat(path).st_mtime < _STALE_SOCKET_AGE:
                            return "dropped"   # a node still binding
                    except OSError:
                        pass
                    return "gone"
                if e.errno == errno.ENOENT:
                    return "gone"
                return "dropped"
            self._peers[name] = sock
        while True:
            try:
                sock.send(payload)
                self._stalled.discard(name)
                return "sent"
            except BlockingIOError:
                left = deadline - time.monotonic()
                if name in self._stalled or left <= 0:
                    self._stalled.add(name)
                    return "dropped"
                select.select([], [sock], [], left)
            except InterruptedError:
                continue
            except OSError as e:
                if e.errno in _GONE:
                    return "gone"
                return "dropped"

    def _drop(self, name):
        sock = self._peers.pop(name, None)
        if sock is not None:
            sock.close()
        self._stalled.discard(name)

    # -- receiving ----------------------------------------------------------------
    def recv(self, timeout=None):
        """The next frame (a Frame), or None when none came within timeout
        seconds (None waits for ever). Datagrams that are not whole frames
        are skipped."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while not self._received:
            left = None if deadline is None else max(0.0, deadline - time.monotonic())
            ready, _, _ = select.select([self._sock], [], [], left)
            if not ready:
                return None
            # One byte more than the bus allows tells a datagram that is too long.
            datagram = self._sock.recv(FRAME_SIZE * MAX_FRAMES_PER_DATAGRAM + 1)
            if datagram and len(datagram) % FRAME_SIZE == 0 and \
                    len(datagram) <= FRAME_SIZE * MAX_FRAMES_PER_DATAGRAM:
                self._received.extend(unpack_frame(datagram[i:i + FRAME_SIZE])
                                      for i in range(0, len(datagram), FRAME_SIZE))
        return self._received.popleft()

    def fileno(self):
        """The receiving socket, for select(). Frames of a datagram that
        recv() has begun wait in the node, not in the socket: call recv(0)
        before waiting on it."""
        return self._sock.fileno()

    # -- leaving ------------------------------------------------------------------
    def close(self):
        """Leaves the bus: removes the socket file and closes the sockets."""
        if self._sock is None:
            return
        try:
            os.unlink(self.path)
        except OSError:
            pass
        for name in list(self._peers):
            self._drop(name)
        self._sock.close()
        self._sock = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass


def _main(argv):
    """python3 emucan.py <busdir> send <id>#<data>... | dump [count]"""
    if len(argv) < 3 or argv[2] not in ("send", "dump"):
        print(_main.__doc__)
        return 2
    with Node(argv[1]) as node:
        if argv[2] == "send":
            for text in argv[3:]:
                node.send(*parse_frame(text))
        else:
            count = int(argv[3]) if len(argv) > 3 else 0
            seen = 0
            while count == 0 or seen < count:
                frame = node.recv()
                print(frame, flush=True)
                seen += 1
    return 0


if __name__ == "__main__":
    import sys
    sys.exit(_main(sys.argv))
