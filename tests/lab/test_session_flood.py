"""A flood of made-up client addresses through a virtual server whose
session table is bounded low: every new source makes a session, the table
stays at its bound, idle sessions make room (counted in `show drops`), the
daemon's memory stays where the bound puts it, and clients with keep-alive
connections that ask once a second all the while keep their targets: not
one request fails.

Heavy, so it runs on the packet rings only, whatever TRV_PACKET_IO says."""
import json
import os
import sys
import time

import pytest

from farm import VIP, Farm
from lab import drops, rss_kib, sh

BOUND = 65536
SOURCES = 2_100_000   # made-up clients, each one frame
FLOOD_LIMIT = 25      # seconds the flood may take at most
CONNECTIONS = 20
CHUNK_MIB = BOUND * 52 / 2**20
BUCKETS_MIB = 64      # the heads of 2^24 buckets, all touched by the flood
FULL_AFTER = 300_000  # evictions after which the flood has touched them all

# Keeps CONNECTIONS keep-alive connections to the VIP and asks on each once a
# second, until a line comes in or `seconds` are over; says "ready" once every
# connection has asked twice (its session has come back), and at the end
# prints the failures and which targets answered each connection.
ASKER = r"""
import http.client, json, select, sys, time
vip, conns, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
cs = [http.client.HTTPConnection(vip, 80, timeout=5) for _ in range(conns)]
seen, failures, rounds = [set() for _ in cs], [], 0
start = time.monotonic()
while time.monotonic() - start < seconds and not select.select([sys.stdin], [], [], 0)[0]:
    began = time.monotonic()
    for i, c in enumerate(cs):
        try:
            c.request("GET", "/")
            r = c.getresponse()
            body = r.read().decode().strip()
            if r.status != 200:
                failures.append([rounds, i, r.status])
            seen[i].add(body)
        except Exception as e:
            failures.append([rounds, i, repr(e)])
            c.close()
    rounds += 1
    if rounds == 2:
        print("ready", flush=True)
    time.sleep(max(0.0, began + 1 - time.monotonic()))
print(json.dumps({"rounds": rounds, "failures": failures,
                  "targets": [sorted(s) for s in seen]}), flush=True)
"""

# Sends `count` TCP SYNs to the VIP from 10.0.0.0 upwards, each from an
# address of its own, through a transmit ring of 2048 frames whose source
# addresses and header checksums are rewritten between sends. The segments
# carry no valid TCP checksum: the targets drop them unanswered, so that the
# lab's cores go to the balancer rather than to answering the flood.
FLOODER = r"""
import json, mmap, socket, struct, sys, time
ifname, src_mac, dst_mac, dst_ip, port, count, limit = sys.argv[1:8]
count, limit = int(count), float(limit)
SOL_PACKET, PACKET_VERSION, PACKET_TX_RING, TPACKET_V2 = 263, 10, 13, 1
FRAME, BLOCK, BLOCKS = 2048, 1 << 20, 4
NFRAMES = BLOCK * BLOCKS // FRAME
tcp = struct.pack("!HHIIBBHHH", 40000, int(port), 1, 0, 5 << 4, 0x02, 64240, 0, 0)
ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), 0, 0, 64, 6, 0,
                 bytes(4), socket.inet_aton(dst_ip))
base = sum(struct.unpack("!10H", ip))
frame = bytes.fromhex(dst_mac.replace(":", "") + src_mac.replace(":", "") + "0800") + ip + tcp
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
at = struct.Struct("!HI").pack_into
sent, start = 0, time.monotonic()
while sent < count and time.monotonic() - start < limit:
    n = min(NFRAMES, count - sent)
    for k in range(n):
        src = 0x0a000000 + sent + k
        c = base + (src >> 16) + (src & 0xffff)
        c = (c & 0xffff) + (c >> 16)
        c = (c & 0xffff) + (c >> 16)
        at(ring, slots[k] + 32 + 24, ~c & 0xffff, src)
        status[k] = 1
    s.send(b"")  # returns once the kernel has taken every slot
    sent += n
print(json.dumps({"sent": sent, "seconds": round(time.monotonic() - start, 2)}))
"""


@pytest.fixture
def ring_io(monkeypatch):
    monkeypatch.delenv("TRV_PACKET_IO", raising=False)


def c0_received(daemon):
    text = daemon.ask("show ifstat\n")
    name, side = None, None
    for line in text.splitlines():
        words = line.split()
        if line.startswith("interface "):
            name = words[1]
        elif words[:1] in (["received:"], ["sent:"]):
            side = words[0]
        elif words[:1] == ["packets"] and name == "c0" and side == "received:":
            return int(words[1])
    raise AssertionError(text)


def test_active_clients_keep_their_targets_through_a_flood_of_new_sources(lab, daemon, ring_io):
    farm = Farm(lab, ntargets=3)
    farm.start(daemon, ["ipaddr " + VIP, "port 80", "targets 1,2,3", "portrel on"],
               extra="set sessionmax %d\n" % BOUND)
    assert farm.get() in ("t1", "t2", "t3")
    vip_mac = json.loads(farm.client.sh("ip", "-j", "neigh", "show", VIP).stdout)[0]["lladdr"]
    pid = daemon.pid()
    # The flooder and the askers on one core, the daemon on the other.
    if (os.cpu_count() or 1) >= 2:
        sh("taskset", "-a", "-p", "-c", "1", pid)
    asker = lab.spawn(farm.client.ns, "taskset", "-c", "0", sys.executable, "-c", ASKER, VIP,
                      CONNECTIONS, FLOOD_LIMIT + 10, stdin=-1, stdout=-1)
    assert asker.stdout.readline().strip() == b"ready"
    rss_before = rss_kib(pid)
    received_before = c0_received(daemon)
    evicted_before = drops(daemon).get("session table full: idle session evicted", 0)
    flooder = lab.spawn(farm.client.ns, "taskset", "-c", "0", sys.executable, "-c", FLOODER,
                        "eth0", farm.client.mac, vip_mac, VIP, 80, SOURCES, FLOOD_LIMIT,
                        stdout=-1)

    def evictions():
        return drops(daemon).get("session table full: idle session evicted", 0) - evicted_before

    # Resident memory while the flood goes on: once the table is full and
    # the flood has touched every page of bucket heads, it stays put.
    rss_peak, rss_full = rss_before, None
    while flooder.poll() is None:
        rss = rss_kib(pid)
        rss_peak = max(rss_peak, rss)
        if rss_full is None and evictions() >= FULL_AFTER:
            rss_full = rss
        time.sleep(0.1)
    flood = json.loads(flooder.communicate(timeout=10)[0])
    # The last frames through, and a few more rounds of questions after.
    for _ in range(15):
        rss_peak = max(rss_peak, rss_kib(pid))
        time.sleep(0.2)
    received = c0_received(daemon) - received_before
    evicted = evictions()
    info = daemon.ask("show stinfo\n")
    asked = json.loads(asker.communicate(b"stop\n", timeout=FLOOD_LIMIT + 30)[0])
    limit_kib = int((BUCKETS_MIB + 2 * CHUNK_MIB + 8) * 1024)
    figures = ("flood %s; trv took %d frames on c0, evicted %d sessions; resident before %d KiB, "
               "after %d evictions %s KiB, peak %d KiB (growth %d KiB, limit %d KiB); %s; "
               "asked %s" % (flood, received, evicted, rss_before, FULL_AFTER, rss_full, rss_peak,
                             rss_peak - rss_before, limit_kib,
                             info.strip().replace("\n", ";"), asked))
    print(figures)
    assert flood["sent"] == SOURCES, figures
    # Every source the daemon took made a session, and the full table took
    # an idle one's entry for it.
    # How much of the flood the daemon takes depends on what else shares
    # the cores; enough to fill the table eight times over is the point.
    assert received > 8 * BOUND, figures
    assert evicted >= received - BOUND - 10 * CONNECTIONS * asked["rounds"], figures
    assert "current number of sessions: %d\n" % BOUND in info, figures
    assert "allocated 1 chunks" in info, figures
    assert rss_peak - rss_before < limit_kib, figures
    assert rss_full is not None and rss_peak - rss_full < 4096, figures
    # Not one request failed, and each connection stayed with one target.
    assert asked["failures"] == [], figures
    assert asked["rounds"] >= 2 + int(flood["seconds"]) // 2, figures
    assert all(len(t) == 1 for t in asked["targets"]), figures
    assert len({t[0] for t in asked["targets"]}) == 3, figures
