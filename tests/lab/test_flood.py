"""Floods of small UDP datagrams through a virtual server, on the packet
rings and frame by frame (TRV_PACKET_IO=plain).

The client sends from a few sockets at once, each a flow whose datagrams
carry the flow's number and a sequence number; the target reads them from
one socket. What crossed each veth is read from the kernel's counters on
both sides of the balancer, so that a frame the daemon lost or invented
shows as a difference between its own counters and the wire's, and the
sequence numbers show a frame that overtook an earlier one of its flow.

A flood the daemon cannot keep up with must leave the control channel and
the tick running: the main loop serves every ready slot a bounded batch at a
time."""
import json
import os
import sys
import time

import pytest

from farm import CLIENT, VIP, Farm
from lab import sh

PORT = 9000
FLOWS = 4
BURST = 200000        # datagrams of a counted burst
RATE = 80000          # datagrams/s, well below what the daemon forwards
FLOOD_SECONDS = 7

# Sends `count` datagrams round the flows, `rate` a second, for at most
# `limit` seconds; prints how many the sockets took.
SENDER = r"""
import json, socket, struct, sys, time
dst, port, flows, count, rate, limit = sys.argv[1:7]
port, flows, count, rate, limit = int(port), int(flows), int(count), float(rate), float(limit)
socks = []
for f in range(flows):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.connect((dst, port))
    socks.append(s)
pack, pad = struct.Struct("!II").pack, bytes(8)
sent = errors = 0
start = time.monotonic()
for seq in range(count // flows):
    for f in range(flows):
        try:
            socks[f].send(pack(f, seq) + pad)
            sent += 1
        except OSError:
            errors += 1
    if seq % 64 == 0:
        elapsed = time.monotonic() - start
        if elapsed > limit:
            break
        if sent / rate > elapsed:
            time.sleep(sent / rate - elapsed)
print(json.dumps({"sent": sent, "errors": errors, "seconds": round(time.monotonic() - start, 2)}))
"""

# Reads datagrams until END comes over loopback (sent once the wire is
# quiet); prints per flow how many came, how many came after a higher
# sequence number of their flow, and the first few runs of missing ones.
RECEIVER = r"""
import json, socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, 33, 256 << 20)  # SO_RCVBUFFORCE: losses here blur the figures
s.bind(("", int(sys.argv[1])))
print("ready", flush=True)
got = []
while True:
    d = s.recv(64)
    if d == b"END":
        break
    got.append(d)
flows = {}
for d in got:
    f, q = struct.unpack_from("!II", d)
    st = flows.setdefault(f, {"arrived": 0, "reordered": 0, "top": -1, "gaps": []})
    st["arrived"] += 1
    if q < st["top"]:
        st["reordered"] += 1
        continue
    if q > st["top"] + 1 and len(st["gaps"]) < 4:
        st["gaps"].append((st["top"] + 1, q - st["top"] - 1))
    st["top"] = q
print(json.dumps(flows), flush=True)
"""


# Floods `ifname` for `limit` seconds with one UDP frame to the VIP through a
# transmit ring of its own: one system call sends a ring of 2048 frames, far
# more than a socket's sendto loop, so that the daemon always has a backlog.
FLOODER = r"""
import array, json, mmap, socket, struct, sys, time
ifname, src_mac, dst_mac, src_ip, dst_ip, port, limit = sys.argv[1:8]
SOL_PACKET, PACKET_VERSION, PACKET_TX_RING, TPACKET_V2 = 263, 10, 13, 1
FRAME, BLOCK, BLOCKS = 2048, 1 << 20, 4
NFRAMES = BLOCK * BLOCKS // FRAME
udp = struct.pack("!HHHH", 40000, int(port), 24, 0) + bytes(16)
ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0,
                 socket.inet_aton(src_ip), socket.inet_aton(dst_ip))
csum = sum(struct.unpack("!10H", ip))
csum = (csum & 0xffff) + (csum >> 16)
csum = (csum & 0xffff) + (csum >> 16)
ip = ip[:10] + struct.pack("!H", ~csum & 0xffff) + ip[12:]
frame = bytes.fromhex(dst_mac.replace(":", "") + src_mac.replace(":", "") + "0800") + ip + udp
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, 0)
s.bind((ifname, 0))
s.setsockopt(SOL_PACKET, PACKET_VERSION, TPACKET_V2)
s.setsockopt(SOL_PACKET, PACKET_TX_RING, struct.pack("IIII", BLOCK, BLOCKS, FRAME, NFRAMES))
ring = mmap.mmap(s.fileno(), BLOCK * BLOCKS)
slots = range(0, NFRAMES * FRAME, FRAME)
for off in slots:
    ring[off + 32:off + 32 + len(frame)] = frame  # behind the aligned slot header
    struct.pack_into("I", ring, off + 4, len(frame))
status = memoryview(ring).cast("I")[::FRAME // 4]
send_request = array.array("I", [1]) * NFRAMES
sent, start = 0, time.monotonic()
while time.monotonic() - start < float(limit):
    status[:] = send_request
    s.send(b"")  # returns once the kernel has taken every slot
    sent += NFRAMES
print(json.dumps({"sent": sent, "seconds": round(time.monotonic() - start, 2)}))
"""


@pytest.fixture(params=["ring", "plain"])
def io_mode(request, monkeypatch):
    """The packet path; the daemon inherits the variable from `trv start`."""
    if request.param == "plain":
        monkeypatch.setenv("TRV_PACKET_IO", "plain")
    else:
        monkeypatch.delenv("TRV_PACKET_IO", raising=False)
    return request.param


@pytest.fixture
def farm(lab, daemon, io_mode):
    farm = Farm(lab, ntargets=1, nginx=False)
    farm.start(daemon, ["ipaddr " + VIP, "port %d" % PORT, "protocol udp", "targets 1"],
               target_lines=("port %d" % PORT, "ping 1,3"))
    log = daemon.ask("show log\n")
    plain = [line for line in log.splitlines() if "no packet rings" in line]
    if io_mode == "plain":
        assert len(plain) == 2 and all("(switched off by TRV_PACKET_IO=plain)" in line
                                       for line in plain), log
    else:
        assert not plain and "no transmit ring" not in log, log
    # The veths hand frames to the backlog of the CPU that sends them: a
    # sender that moves between CPUs can overtake itself. One CPU for the
    # client, the other for the daemon, and an order change is the daemon's.
    if (os.cpu_count() or 1) >= 2:
        sh("taskset", "-a", "-p", "-c", "1", daemon.pid())
    # A datagram sent while the client still asks for the VIP's address
    # waits in its ARP queue and may leave after later ones.
    assert farm.client.ping(VIP).returncode == 0
    return farm


def link_stats(ns, ifname):
    st = json.loads(sh("ip", "-s", "-j", "link", "show", ifname, ns=ns).stdout)[0]["stats64"]
    return st["rx"]["packets"], st["tx"]["packets"], st["tx"]["dropped"]


def ifstat(daemon):
    """`show ifstat` as {interface: (received packets, sent packets)}, and its
    text."""
    text = daemon.ask("show ifstat\n")
    stats, name, side = {}, None, 0
    for line in text.splitlines():
        words = line.split()
        if line.startswith("interface "):
            name = words[1]
            stats[name] = [0, 0]
        elif words[:1] in (["received:"], ["sent:"]):
            side = 0 if words[0] == "received:" else 1
        elif words[:1] == ["packets"] and name:
            stats[name][side] = int(words[1])
    return {k: tuple(v) for k, v in stats.items()}, text


def snapshot(farm, daemon):
    """The frames the client's eth0 sent, trv took on c0, trv sent on s1, the
    kernel took from it on s1 (sent or dropped there) and the target's eth0
    took; read until two readings agree, so that none is caught half way."""
    lb, cli, tgt = farm.lab.balancer(), farm.client.ns, farm.targets[0].ns

    def read():
        trv = ifstat(daemon)[0]
        _, s1_tx, s1_drop = link_stats(lb, "s1")
        return {"client tx": link_stats(cli, "eth0")[1], "trv c0 received": trv["c0"][0],
                "trv s1 sent": trv["s1"][1], "s1 tx+dropped": s1_tx + s1_drop,
                "target rx": link_stats(tgt, "eth0")[0]}

    snap = read()
    for _ in range(50):
        time.sleep(0.1)
        again = read()
        if again == snap:
            break
        snap = again
    return snap


def run_sender(farm, count, rate, limit):
    return farm.lab.spawn(farm.client.ns, "taskset", "-c", "0", sys.executable, "-c", SENDER,
                          VIP, PORT, FLOWS, count, rate, limit, stdout=-1)


def burst(farm, daemon):
    """One paced burst; what was sent, the counters' deltas, what the target
    got per flow and the figures as text."""
    target = farm.targets[0]
    receiver = farm.lab.spawn(target.ns, sys.executable, "-c", RECEIVER, PORT, stdout=-1)
    assert receiver.stdout.readline().strip() == b"ready"
    before = snapshot(farm, daemon)
    out, _ = run_sender(farm, BURST, RATE, 20).communicate(timeout=30)
    sent = json.loads(out)
    after = snapshot(farm, daemon)
    delta = {k: after[k] - before[k] for k in after}
    target.sh(sys.executable, "-c", "import socket; socket.socket(socket.AF_INET, "
              "socket.SOCK_DGRAM).sendto(b'END', ('127.0.0.1', %d))" % PORT)
    flows = json.loads(receiver.communicate(timeout=30)[0])
    return sent, delta, flows, "sent %s; deltas %s; at the target %s" % (sent, delta, flows)


def test_burst_arrives_counted_and_in_order(farm, daemon, io_mode):
    # The first burst makes the server's session table; the second finds it.
    cold = burst(farm, daemon)
    warm = burst(farm, daemon)
    print("first burst:", cold[3], "\nsecond burst:", warm[3])
    for sent, delta, flows, figures in (cold, warm):
        assert sent["sent"] == BURST and delta["client tx"] >= BURST, figures
        # Every datagram trv took went on (only the client's ARP probes stay
        # with it), and what it counts sent is what the kernel took from it
        # and handed on.
        assert delta["trv s1 sent"] >= delta["trv c0 received"] - 2, figures
        assert delta["trv s1 sent"] == delta["s1 tx+dropped"] == delta["target rx"], figures
        # The target's socket may lose datagrams; those it got keep their
        # order in every flow.
        assert sorted(flows) == [str(f) for f in range(FLOWS)], figures
        assert all(f["arrived"] > BURST // FLOWS // 2 for f in flows.values()), figures
        assert all(f["reordered"] == 0 for f in flows.values()), figures
    text = ifstat(daemon)[1]
    assert "oversized" not in text and "send ring full" not in text, text
    # The daemon took every frame the client sent.
    assert warm[1]["trv c0 received"] == warm[1]["client tx"], warm[3]
    # The first session of a burst used to stall the data path long enough
    # to overflow a shallow receive ring.
    assert cold[1]["trv c0 received"] == cold[1]["client tx"], cold[3]


def timed(daemon, command):
    """The answer to `command`, how long it took and when it was asked."""
    start = time.monotonic()
    return daemon.ask(command), time.monotonic() - start, start


def test_commands_answered_during_flood(farm, daemon):
    idle = timed(daemon, "show uptime\n")[1]
    c0_before = ifstat(daemon)[0]["c0"][0]
    # The frames go to the MAC the client learnt for the VIP.
    vip_mac = json.loads(farm.client.sh("ip", "-j", "neigh", "show", VIP).stdout)[0]["lladdr"]
    flooder = farm.lab.spawn(farm.client.ns, "taskset", "-c", "0", sys.executable, "-c",
                             FLOODER, "eth0", farm.client.mac, vip_mac, CLIENT, VIP, PORT,
                             FLOOD_SECONDS, stdout=-1)
    samples = []
    # Sampling ends a second before the flood does, so that a slow answer on
    # a busy machine cannot carry the last samples past it.
    last_sample = time.monotonic() + FLOOD_SECONDS - 1
    try:
        time.sleep(1)
        for _ in range(6):
            if samples and time.monotonic() > last_sample:
                break
            up, up_took, at = timed(daemon, "show uptime\n")
            target, target_took, _ = timed(daemon, "show target 1\n")
            status = [line.split(None, 1)[1] for line in target.splitlines()
                      if line.startswith("  status")]
            samples.append((int(up.split("is")[1].split()[0]), at, up_took, target_took, status))
            time.sleep(0.8)
        stats, text = ifstat(daemon)
        flooding = flooder.poll() is None
    finally:
        out = flooder.communicate(timeout=FLOOD_SECONDS + 10)[0]
    taken = stats["c0"][0] - c0_before
    figures = "idle answer %.3f s; during the flood (uptime, answers s, target): %s; trv took " \
              "%d frames on c0; flooder %s" % (
                  idle, [(u, round(a, 3), round(b, 3), st) for u, _, a, b, st in samples],
                  taken, out.decode().strip())
    print(figures)
    assert flooding and taken > 100000 and len(samples) >= 4, figures
    assert all(a < 1.0 and b < 1.0 for _, _, a, b, _ in samples), figures
    # The tick kept running: the daemon's seconds follow the wall's, and the
    # target's pings (sent by the tick, answered through s1 while c0 floods)
    # kept it operational past their 3 s timeout.
    (u0, w0, *_), (u1, w1, *_) = samples[0], samples[-1]
    assert abs((u1 - u0) - (w1 - w0)) <= 1.5, figures
    assert all(st and st[0].startswith("operational") for *_, st in samples), figures
    assert "oversized" not in text and "send ring full" not in text, text
