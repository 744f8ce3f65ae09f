#!/usr/bin/env python3
"""The box VM: the image of make-base.sh booted under QEMU as the box ships.

A Debian 12 amd64 root with systemd as PID 1 on a qcow2 overlay of the cached base
image (the base stays untouched, every run starts from it), Debian's kernel and
initrd from that root, two emulated SJA1000 CAN controllers (Kvaser PCI) on one QEMU
CAN bus (can0: the box's, can1: the device simulator's), user-mode networking that
reaches nothing outside QEMU (restrict=on) with forwards on 127.0.0.1 only, and a
root shell on a virtio serial port (guest unit boxvm-control.service) that works
whatever the tests do to the box's network. A read-only 9p share (tag boxvm, on
/mnt/boxvm in the guest) carries the package under test and the simulator.

Used by tests/boxvm; from the command line it prepares a box and gives a shell:

    tools/boxvm/boxvm.py up --deb dist/ostrelserver_<v>_amd64.deb --devsim build/bin/ostrel-devsim

Software emulation (TCG) unless this machine has real KVM (kvm_intel or kvm_amd; the
nested kvm_pvm of some hosts cannot run a stock kernel). OSTREL_BOXVM_KVM=0|1 decides
instead.
"""

import argparse
import base64
import ctypes
import http.client
import os
import shutil
import socket
import subprocess
import sys
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
CONTROL_PORT = "org.ostrel.boxvm.control"
SHARE_TAG = "boxvm"
GUEST_SHARE = "/mnt/boxvm"
WEB_PORT = 8080
# The address QEMU's DHCP server gives the box (the first of its pool) and the one the
# Ethernet test moves it to; both have a forward from the start.
GUEST_ADDRESSES = ("10.0.2.15", "10.0.2.16")
# Default devices on can1: two controllers with 2 and 1 loops, alive every second.
DEVSIM_ARGS = "--device addr=5,loops=2 --device addr=9,loops=1 --alive-period 1000"
BOX_BITRATE = 125000  # the box maker's can0.cfg (rootfs/etc/network/interfaces.d)


_libc = ctypes.CDLL("libc.so.6", use_errno=True)


def _die_with_parent():
    """preexec_fn: QEMU is killed when the process that started it ends, however it ends."""
    _libc.prctl(1, 9)  # PR_SET_PDEATHSIG, SIGKILL


def log(text):
    print(f"boxvm: {text}", file=sys.stderr, flush=True)


def kvm_usable():
    choice = os.environ.get("OSTREL_BOXVM_KVM", "auto")
    if choice in ("0", "1"):
        return choice == "1"
    return (os.access("/dev/kvm", os.R_OK | os.W_OK) and not os.path.exists("/sys/module/kvm_pvm")
            and (os.path.exists("/sys/module/kvm_intel") or os.path.exists("/sys/module/kvm_amd")))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def base_image(deb, cache=None):
    """The directory of the base image for this package's dependencies (built when missing)."""
    args = [os.path.join(HERE, "make-base.sh"), "--deb", deb]
    if cache:
        args += ["--cache", cache]
    return subprocess.run(args, check=True, stdout=subprocess.PIPE, text=True).stdout.strip().splitlines()[-1]


def make_share(share, deb, devsim, devsim_args=DEVSIM_ARGS, bitrate=BOX_BITRATE):
    """Fills the share: the package, the simulator with the project's libraries it links
    (those not from Debian packages, which the box lacks) and its arguments."""
    os.makedirs(os.path.join(share, "devsim"), exist_ok=True)
    shutil.copy2(deb, share)
    shutil.copy2(devsim, os.path.join(share, "devsim", "ostrel-devsim"))
    ldd = subprocess.run(["ldd", devsim], check=True, stdout=subprocess.PIPE, text=True).stdout
    for line in ldd.splitlines():
        parts = line.split("=>")
        if len(parts) == 2 and parts[1].strip().startswith("/"):
            path = parts[1].split("(")[0].strip()
            if not path.startswith(("/lib/", "/usr/lib/", "/lib64/")):
                shutil.copy2(path, os.path.join(share, "devsim"))
    with open(os.path.join(share, "devsim.env"), "w") as f:
        f.write(f'DEVSIM_ARGS="{devsim_args}"\nDEVSIM_BITRATE={bitrate}\n')


class CommandFailed(AssertionError):
    pass


class ControlPort:
    """The guest's control shell over QEMU's unix socket. Each command travels as
    base64 into a script that a fresh bash runs (so quoting, syntax errors and cd stay
    inside it), framed by two markers of its own: output of an earlier command that
    timed out, or of a shell that died in a reboot, is never taken for this one's."""

    def __init__(self, path):
        self.path = path
        self.sock = None
        self.buf = b""

    def connect(self, guard=30):
        deadline = time.monotonic() + guard
        while True:
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(self.path)
                self.sock = s
                return
            except OSError:
                s.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)

    def close(self):
        if self.sock:
            self.sock.close()
            self.sock = None

    def run(self, command, timeout=60, answer_guard=None):
        """(exit status, output) of command in the guest; output is stdout and stderr
        together. timeout ends the command in the guest; answer_guard (default
        timeout + 15 s) is how long to wait for the answer."""
        token = uuid.uuid4().hex
        script = base64.b64encode(command.encode()).decode()
        line = (f"printf '%s' {script} | base64 -d >/run/boxvm-{token}.sh; printf '\\n{token}<\\n'; "
                f"timeout -k 5 {int(timeout)} bash /run/boxvm-{token}.sh </dev/null 2>&1; "
                f"printf '\\n{token}> %s\\n' $?; rm -f /run/boxvm-{token}.sh\n")
        self.sock.sendall(line.encode())
        start, end = f"\n{token}<\n".encode(), f"\n{token}> ".encode()
        deadline = time.monotonic() + (answer_guard or timeout + 15)
        while True:
            i = self.buf.find(start)
            j = self.buf.find(end, i + 1) if i >= 0 else -1
            k = self.buf.find(b"\n", j + len(end)) if j >= 0 else -1
            if k >= 0:
                out = self.buf[i + len(start):j]
                rc = int(self.buf[j + len(end):k])
                self.buf = self.buf[k + 1:]
                return rc, out.decode(errors="replace")
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no answer from the guest to {command!r}")
            self.sock.settimeout(min(left, 1.0))
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not data:
                raise ConnectionError("QEMU closed the control port")
            self.buf += data


class Box:
    """One QEMU process at a time over one overlay; start() may be called again after
    the previous process ended (power-off), and the guest may reboot inside one."""

    def __init__(self, base_dir, work, share, mem=768, smp=2):
        self.base_dir, self.work, self.share = base_dir, work, share
        self.mem, self.smp = mem, smp
        self.overlay = os.path.join(work, "overlay.qcow2")
        self.console_log = os.path.join(work, "console.log")
        self.proc = None
        self.port = self.port16 = None
        self.control = None
        self.started = None

    def create_overlay(self):
        if os.path.exists(self.overlay):
            os.remove(self.overlay)
        subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", "-b", os.path.join(self.base_dir, "base.img"),
                        "-F", "raw", self.overlay], check=True)

    def _command(self):
        accel = ["-accel", "kvm", "-cpu", "host"] if kvm_usable() else ["-accel", "tcg", "-cpu", "max"]
        forwards = f"hostfwd=tcp:127.0.0.1:{self.port}-:{WEB_PORT},hostfwd=tcp:127.0.0.1:{self.port16}-" \
                   f"{GUEST_ADDRESSES[1]}:{WEB_PORT}"
        # -no-reboot: a reboot of the guest ends QEMU, and reboot() starts it again. Under
        # software emulation a warm reset in the same process boots 2.5 times slower than a
        # new process (about 40 s instead of 16 s), and to the box both are a reboot.
        return ["qemu-system-x86_64", *accel, "-smp", str(self.smp), "-m", str(self.mem),
                "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
                "-kernel", os.path.join(self.base_dir, "vmlinuz"), "-initrd", os.path.join(self.base_dir, "initrd.img"),
                "-append", "root=/dev/vda rw console=ttyS0 net.ifnames=0",
                "-drive", f"file={self.overlay},format=qcow2,if=none,id=hd0,cache=unsafe",
                "-device", "virtio-blk-pci,drive=hd0",
                "-netdev", f"user,id=n0,restrict=on,{forwards}", "-device", "virtio-net-pci,netdev=n0",
                "-object", "can-bus,id=canbus0",
                "-device", "kvaser_pci,canbus=canbus0", "-device", "kvaser_pci,canbus=canbus0",
                "-device", "virtio-serial-pci",
                "-chardev", f"socket,id=ctl,path={self.work}/control.sock,server=on,wait=off",
                "-device", f"virtserialport,chardev=ctl,name={CONTROL_PORT}",
                "-virtfs", f"local,path={self.share},mount_tag={SHARE_TAG},security_model=none,readonly=on",
                "-chardev", f"file,id=con,path={self.console_log},append=on", "-serial", "chardev:con",
                "-monitor", f"unix:{self.work}/monitor.sock,server=on,wait=off"]

    def start(self, tries=5):
        """Starts QEMU with forward ports free right now (the previous ones first, after
        a reboot). A port can be taken between the check and QEMU's bind (another
        program's client port on a busy machine): QEMU then ends at once with "Could not
        set up host forwarding rule", and another pair is tried."""
        previous = (self.port, self.port16) if self.port else None
        for attempt in range(tries):
            if attempt == 0 and previous:
                self.port, self.port16 = previous
            else:
                self.port, self.port16 = free_port(), free_port()
            if self.port == self.port16:
                continue
            for name in ("control.sock", "monitor.sock"):
                path = os.path.join(self.work, name)
                if os.path.exists(path):
                    os.remove(path)
            log_path = os.path.join(self.work, "qemu.log")
            log_start = os.path.getsize(log_path) if os.path.exists(log_path) else 0
            qemu_log = open(log_path, "a")
            self.started = time.monotonic()
            self.proc = subprocess.Popen(self._command(), stdin=subprocess.DEVNULL, stdout=qemu_log,
                                         stderr=subprocess.STDOUT, start_new_session=True,
                                         preexec_fn=_die_with_parent)
            qemu_log.close()
            self.control = ControlPort(os.path.join(self.work, "control.sock"))
            try:
                self.control.connect()
                return
            except OSError:
                pass
            if self.proc.poll() is None:
                raise RuntimeError("QEMU runs but offers no control socket")
            with open(log_path) as f:
                f.seek(log_start)
                text = f.read()
            if "host forwarding" not in text or attempt == tries - 1:
                raise RuntimeError(f"QEMU ended at once: {text[-2000:]}")
            log(f"forward port taken, trying others ({text.strip().splitlines()[-1]})")
        raise RuntimeError("no free forward ports")

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    # -- inside: the control shell -----------------------------------------------------
    def wait_control(self, guard=300):
        """Waits until the guest's control shell answers (after a boot or a reboot)."""
        deadline = time.monotonic() + guard
        while True:
            if not self.running():
                raise RuntimeError(f"QEMU ended while waiting for the guest; console: {self.console_tail()}")
            try:
                if self.control.run("true", timeout=5, answer_guard=3)[0] == 0:
                    return
            except TimeoutError:
                pass
            if time.monotonic() > deadline:
                raise TimeoutError(f"the guest's control shell never answered; console: {self.console_tail()}")

    def sh(self, command, timeout=60, check=True):
        """Output of command in the guest; a non-zero exit status fails unless check=False."""
        rc, out = self.control.run(command, timeout)
        if check and rc != 0:
            raise CommandFailed(f"{command!r} in the box exited with {rc}:\n{out}")
        return out

    def run(self, command, timeout=60):
        return self.control.run(command, timeout)

    # -- outside: HTTP through the forwards ---------------------------------------------
    def request(self, method, path, form=None, port=None, timeout=10):
        """(status, body text) of one request to the box's web server."""
        conn = http.client.HTTPConnection("127.0.0.1", port or self.port, timeout=timeout)
        try:
            # As the browser application sends them: the box does not percent-decode.
            body = "&".join(f"{k}={v}" for k, v in form.items()) if form is not None else None
            headers = {"Content-Type": "application/x-www-form-urlencoded"} if form is not None else {}
            conn.request(method, path, body=body, headers=headers)
            resp = conn.getresponse()
            return resp.status, resp.read().decode(errors="replace")
        finally:
            conn.close()

    def answers(self, path="/api", port=None, timeout=5):
        """True when a GET of path through the forward answers 200 right now."""
        try:
            return self.request("GET", path, port=port, timeout=timeout)[0] == 200
        except (OSError, http.client.HTTPException):
            return False

    def wait_api(self, port=None, guard=300):
        """Seconds since QEMU started when GET /api first answered."""
        deadline = time.monotonic() + guard
        while not self.answers(port=port):
            if not self.running():
                raise RuntimeError(f"QEMU ended while waiting for the API; console: {self.console_tail()}")
            if time.monotonic() > deadline:
                raise TimeoutError(f"GET /api never answered; console: {self.console_tail()}")
            time.sleep(0.2)
        return time.monotonic() - self.started

    # -- the end -------------------------------------------------------------------------
    def wait_exit(self, guard=120):
        try:
            self.proc.wait(guard)
        except subprocess.TimeoutExpired:
            raise TimeoutError(f"QEMU still runs {guard} s after the power-off; console: {self.console_tail()}")
        self.control.close()

    def reboot(self, guard=120):
        """After the guest asked for a reboot: waits for QEMU to end (-no-reboot) and
        starts it again on the same disk. Fails when the guest did not restart."""
        self.wait_exit(guard)
        tail = self.console_tail(5)
        if "reboot: Restarting system" not in tail:
            raise RuntimeError(f"QEMU ended without a reboot of the guest; console: {tail}")
        self.start()

    def poweroff(self, guard=120):
        self.control.sock.sendall(b"systemctl poweroff\n")
        self.wait_exit(guard)

    def kill(self):
        if self.running():
            os.killpg(self.proc.pid, 9)
            self.proc.wait()
        if self.control:
            self.control.close()

    def console_tail(self, lines=40):
        try:
            with open(self.console_log, errors="replace") as f:
                return "\n" + "".join(f.readlines()[-lines:])
        except OSError:
            return "(no console log)"


def install(box, deb_name):
    """What a box maker does: boot the fresh image, apt-get install the package from the
    share (its dependencies are in the image), power off. Returns the install's output."""
    box.start()
    box.wait_control()
    box.sh("boxvm-share")
    out = box.sh("DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "
                 f"{GUEST_SHARE}/{deb_name}", timeout=600)
    box.poweroff()
    return out


def main():
    parser = argparse.ArgumentParser(description="Boot the box VM with the package installed and give a shell "
                                                 "over its control port.")
    sub = parser.add_subparsers(dest="cmd", required=True)
    up = sub.add_parser("up")
    up.add_argument("--deb", required=True)
    up.add_argument("--devsim", required=True)
    up.add_argument("--work", default="/tmp/ostrel-boxvm")
    args = parser.parse_args()
    work = os.path.realpath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    share = os.path.join(work, "share")
    os.makedirs(share)
    base = base_image(os.path.realpath(args.deb))
    make_share(share, args.deb, args.devsim)
    box = Box(base, work, share)
    box.create_overlay()
    try:
        install(box, os.path.basename(args.deb))
        box.start()
        log(f"GET /api answered {box.wait_api():.1f} s after QEMU started")
        box.wait_control()
        log(f"http://127.0.0.1:{box.port}/ (to {GUEST_ADDRESSES[0]}), http://127.0.0.1:{box.port16}/ "
            f"(to {GUEST_ADDRESSES[1]}); console log {box.console_log}; commands below, end of input stops the box")
        for line in sys.stdin:
            if line.strip():
                rc, out = box.run(line, timeout=600)
                sys.stdout.write(out + ("" if out.endswith("\n") or not out else "\n") + f"[exit {rc}]\n")
                sys.stdout.flush()
    finally:
        box.kill()


if __name__ == "__main__":
    main()
