"""A system log that stops taking lines must not stop the balancer.

The daemon runs in a mount namespace of its own whose /dev is a directory of
the test: the few device nodes the daemon and its shell need, bound from the
real /dev, and at /dev/log a datagram socket of the test. The test reads
that socket while the daemon starts, then stops reading, so the socket's
queue fills after a handful of lines. A host then sends a burst of forged
ARP replies claiming the balancer's VIPs, each of which the daemon logs as a
conflict; meanwhile the client pings another server's address and an
operator asks the control channel. Pings and answers must keep coming."""
import os
import re
import socket
import subprocess
import threading
import time

import pytest

from farm import Farm, VIP
from lab import wait_for
from trvproc import TRV, trv

# Addresses of network 1 that the daemon owns as VIPs and that the forged
# replies claim; several, so that the burst logs many lines a second even
# though each address's conflict is logged once a second.
CLAIMED = ["198.51.100.%d" % n for n in range(101, 109)]
DEVICES = ("null", "zero", "random", "urandom", "tty", "console", "full")
BURST_SECONDS = 5

FORGER = r"""
import os, socket, struct, sys, time
addrs, seconds = sys.argv[1].split(","), float(sys.argv[2])
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind(("eth0", 0))
sent, n, end = 0, 0, time.monotonic() + seconds
while time.monotonic() < end and sent < 100000:
    for a in addrs:
        n += 1
        mac = b"\x02" + os.urandom(5)
        ip = socket.inet_aton(a)
        frame = (b"\xff" * 6 + mac + b"\x08\x06" +
                 struct.pack("!HHBBH", 1, 0x0800, 6, 4, 2) + mac + ip + b"\xff" * 6 + ip)
        s.send(frame)
        sent += 1
    time.sleep(0.01)
print(sent)
"""


class LogSocket:
    """The daemon's /dev/log: read until `stall()`, then never again."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.sock.settimeout(0.05)
        self.stalled = threading.Event()
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while not self.stalled.is_set():
            try:
                self.lines.append(self.sock.recv(4096).decode(errors="replace"))
            except socket.timeout:
                pass
            except OSError:
                return

    def stall(self):
        self.stalled.set()
        self.reader.join(timeout=5)

    def close(self):
        self.stall()
        self.sock.close()


@pytest.fixture
def private_dev(lab):
    """A /dev for the daemon's mount namespace, with the log socket in it."""
    dev = os.path.join(lab.tmp, "dev")
    os.mkdir(dev)
    for name in DEVICES:
        if os.path.exists("/dev/" + name):
            open(os.path.join(dev, name), "w").close()
    log = LogSocket(os.path.join(dev, "log"))
    try:
        yield dev, log
    finally:
        log.close()


def start_with_dev(lab, daemon, dev):
    """`trv start` in the balancer's namespace and a mount namespace of its
    own in which `dev` is /dev; waits until the control channel answers."""
    binds = "".join("mount --bind /dev/{0} {1}/{0} && ".format(name, dev)
                    for name in DEVICES if os.path.exists("/dev/" + name))
    script = '%smount --rbind %s /dev && exec "$0" start "$1"' % (binds, dev)
    r = subprocess.run(["ip", "netns", "exec", lab.balancer(), "unshare", "-m",
                        "--propagation", "private", "sh", "-c", script, TRV, str(daemon.number)],
                       capture_output=True, timeout=30)
    assert r.returncode == 0, r
    assert wait_for(lambda: b"running with PID" in trv("status", daemon.number).stdout, 10)
    daemon.control("show instance\n", timeout=10)


def timed_ask(daemon, text, limit):
    """The seconds the control channel took to answer (`limit` when it did
    not answer within that)."""
    start = time.monotonic()
    try:
        r = daemon.control(text, timeout=limit)
    except subprocess.TimeoutExpired:
        return limit
    took = time.monotonic() - start
    return took if r.returncode == 0 and r.stdout else limit


def test_a_stalled_system_log_stops_neither_frames_nor_commands(lab, daemon, private_dev):
    dev, log = private_dev
    farm = Farm(lab, ntargets=1, nginx=False)
    extra = "".join("vip %s\n" % a for a in CLAIMED)
    daemon.write_conf(farm.conf(["ipaddr " + VIP, "port 80", "protocol tcp", "targets 1"],
                                target_lines=("port 80",), extra=extra))
    start_with_dev(lab, daemon, dev)
    # The socket of the test is the daemon's system log.
    assert wait_for(lambda: any("Torvane" in line for line in log.lines), 10), log.lines
    assert farm.client.ping(VIP).returncode == 0

    log.stall()
    count = int((BURST_SECONDS + 2) / 0.05)
    started = time.time()
    pinger = subprocess.Popen(["ip", "netns", "exec", farm.client.ns, "ping", "-n", "-D",
                               "-i", "0.05", "-W", "1", "-c", str(count), VIP],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    forger = subprocess.Popen(["ip", "netns", "exec", farm.client.ns, "/usr/bin/python3", "-c",
                               FORGER, ",".join(CLAIMED), str(BURST_SECONDS)],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    answers = []
    try:
        time.sleep(0.5)
        while forger.poll() is None and len(answers) < 20:
            answers.append(timed_ask(daemon, "show uptime\n", 3.0))
            time.sleep(0.3)
        sent = forger.communicate(timeout=BURST_SECONDS + 20)[0].decode().strip()
        out = pinger.communicate(timeout=count * 0.05 + 30)[0].decode()
        finished = time.time()
    finally:
        for p in (forger, pinger):
            if p.poll() is None:
                p.kill()
                p.wait(timeout=5)

    # Reply times from ping's time stamps: the longest gap between two
    # replies (or the start, or the planned end) is the longest the main
    # thread stood still.
    stamps = [float(m) for m in re.findall(r"^\[(\d+\.\d+)\] \d+ bytes from", out, re.M)]
    points = [started] + stamps + [min(finished, started + count * 0.05)]
    longest = max(b - a for a, b in zip(points, points[1:]))
    figures = "forged replies %s, pings %d of %d answered, longest gap %.3f s, control " \
              "answers %s s" % (sent, len(stamps), count, longest,
                                [round(a, 3) for a in answers])
    print(figures)
    assert len(stamps) >= 0.9 * count, figures
    assert longest < 1.0, figures
    assert answers and max(answers) < 1.0, figures

    # Every conflict is in the ring, at most once a second per address, and
    # the held-back ones are counted.
    text = daemon.ask("show log\n")
    conflicts = [l for l in text.splitlines() if "claims to be local VIP" in l]
    assert conflicts, text
    assert len(conflicts) <= len(CLAIMED) * (BURST_SECONDS + 3), text
    assert any("similar messages suppressed)" in l for l in conflicts), text
