"""Two balancers as one VRRP router: what the backup takes from the segment
and what it gets from its master.

A third host on their segment forges sync frames as an attacker would: the
backup's tables and the master's role must not change. With a sync key on
both nodes, the copies the attacker records are useless to it: played back
or altered, they are dropped. And a master that restarts comes back as
BACKUP, gets a copy of all 10 000 sessions, and only then takes the pair
back, without resetting any of 20 live connections.

    a, b  trv nodes, c0 on brc and t0 on brt; real addresses .2 (a, master)
          and .3 (b) on both networks; virtual server 10.1.0.10
    x     the attacker, 10.1.0.66 on brc
    cli   a client, 10.1.0.50 on brc
    t1,t2 nginx on brt (10.2.0.11, .12), default route through 10.2.0.1
"""
import json
import os
import struct
import subprocess
import time

from farm import session_count, session_rows
from lab import Capture, Host, drops, network_conf, sh, target_conf, target_status, wait_for
from scapy.all import IP, Ether, Raw

VIP = "10.1.0.10"
KEY = "lab-sync-key-0123456789"
VRRP_MAC = "00:00:5e:00:01:07"
ATTACKER_MAC = "02:66:66:66:66:66"
NOT_FROM_MASTER = "VRRP: sync frame not from the master"
UNKNOWN_ITEM = "VRRP: sync for an unknown server or target"
NAT_OUTSIDE = "VRRP: NAT sync outside the inside network or ports"
NOT_AUTHENTIC = "VRRP: sync frame not authenticated by the key"
REPLAYED = "VRRP: sync frame replayed"

# Sends the frames of a file of hex lines from eth0.
SEND = """
import sys
from scapy.all import Ether, sendp
frames = [Ether(bytes.fromhex(line)) for line in open(sys.argv[1]) if line.strip()]
sendp(frames, iface="eth0", verbose=False)
"""


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff


def sync_frame(kind, priority, body, src_mac=VRRP_MAC, src_ip="10.1.0.2"):
    """A sync frame as the master sends it without a key: type 0x22
    (sessions) or 0x23 (NAT), 24 bytes of body, 8 of authentication data."""
    msg = bytearray(struct.pack("!BBBBBBH", kind, 7, priority, 6, 0, 1, 0) +
                    body.ljust(24, b"\0") + bytes(8))
    msg[6:8] = struct.pack("!H", checksum(bytes(msg)))
    return bytes(Ether(src=src_mac, dst="01:00:5e:00:00:12") /
                 IP(src=src_ip, dst="224.0.0.18", ttl=255, proto=112, flags="DF") /
                 Raw(bytes(msg)))


def session_body(client, server, target):
    return (bytes(map(int, client.split("."))) + struct.pack("!HHHHI", 0, 40000, server, target,
                                                                 30))


def nat_body(inside, oport):
    return bytes(map(int, inside.split("."))) + struct.pack("!HHHHB", 5353, 0, oport, 0, 1)


def node_conf(priority, last_byte, key, preempt):
    return ("interface c0\ninterface t0\nset vrrppreempt %d\n" % preempt +
            "vrrp {\nvrid 7\npriority %d\nnetwork 1\n%s}\n" %
            (priority, "synckey %s\n" % key if key else "") +
            network_conf(1, "10.1.0.0/24", ["c0"], real="10.1.0.%d" % last_byte,
                         virt="10.1.0.1").replace("interface c0", "nat inside\ninterface c0") +
            network_conf(2, "10.2.0.0/24", ["t0"], real="10.2.0.%d" % last_byte,
                         virt="10.2.0.1").replace("interface t0", "nat outside\ninterface t0") +
            target_conf(1, "10.2.0.11", "port 80", "tcpopen 80,1,3") +
            target_conf(2, "10.2.0.12", "port 80", "tcpopen 80,1,3") +
            "server 1 {\nipaddr %s\nport 80\nprotocol tcp\nportrel on\nmethod random\n"
            "targets 1,2\n}\n"
            "commit server 1\n" % VIP)


def vrrp_state(node):
    return node.ask("show vrrp\n").split("\n")[0].split()[-1]


def pair(lab, a, b, key=None, preempt=0):
    """Starts the pair (a master) and returns the namespaces of the attacker
    and of the client."""
    sw = lab.ns("sw")
    for br in ("brc", "brt"):
        sh("ip", "link", "add", br, "type", "bridge", "forward_delay", "0", "stp_state", "0",
           ns=sw)
        sh("ip", "link", "set", br, "up", ns=sw)

    def port(ns, ifname, br, name):
        lab.link(ns, ifname, sw, name)
        sh("ip", "link", "set", name, "master", br, ns=sw)

    nodes = []
    for name, inst, priority, last in (("a", a, 200, 2), ("b", b, 100, 3)):
        ns = lab.ns("lb" + name)
        port(ns, "c0", "brc", "c" + name)
        port(ns, "t0", "brt", "t" + name)
        inst.write_conf(node_conf(priority, last, key, preempt))
        nodes.append(ns)
    lab.pair_ns = nodes
    hosts = []
    for name, addr in (("x", "10.1.0.66"), ("cli", "10.1.0.50")):
        ns = lab.ns(name)
        port(ns, "eth0", "brc", "p" + name)
        lab.addr(ns, "eth0", addr + "/24")
        sh("ip", "route", "add", "default", "via", "10.1.0.1", ns=ns)
        hosts.append(ns)
    sh("ip", "link", "set", "eth0", "address", ATTACKER_MAC, ns=hosts[0])
    for i in (1, 2):
        ns = lab.ns("t%d" % i)
        port(ns, "eth0", "brt", "pt%d" % i)
        lab.addr(ns, "eth0", "10.2.0.1%d/24" % i)
        sh("ip", "route", "add", "default", "via", "10.2.0.1", ns=ns)
        Host(lab, "t%d" % i, ns, "10.2.0.1%d" % i).nginx()
    a.start(netns=nodes[0])
    b.start(netns=nodes[1])
    for node in (a, b):
        assert wait_for(lambda: all(target_status(node, n).startswith("operational")
                                    for n in (1, 2)), 20, 0.5)
    assert wait_for(lambda: vrrp_state(a) == "MASTER" and vrrp_state(b) == "BACKUP", 10, 0.2)
    return hosts


def send(lab, ns, frames):
    path = os.path.join(lab.tmp, "frames-%d.hex" % len(lab.procs))
    with open(path, "w") as f:
        f.write("".join(frame.hex() + "\n" for frame in frames))
    script = os.path.join(lab.tmp, "send.py")
    with open(script, "w") as f:
        f.write(SEND)
    sh("/usr/bin/python3", script, path, ns=ns, timeout=60)


def grew(before, after):
    return {r: after[r] - before.get(r, 0) for r in after if after[r] != before.get(r, 0)}


def test_forged_copies_change_neither_the_tables_nor_the_roles(lab, daemon, second_daemon):
    a, b = daemon, second_daemon
    x, _ = pair(lab, a, b)
    a_before, b_before = drops(a), drops(b)
    forged = [
        # the master's address, but the attacker's own MAC
        sync_frame(0x22, 200, session_body("10.1.0.77", 1, 1), src_mac=ATTACKER_MAC),
        sync_frame(0x23, 200, nat_body("10.1.0.77", 20001), src_mac=ATTACKER_MAC),
        # the shared MAC, for what the pair does not have
        sync_frame(0x22, 200, session_body("10.1.0.78", 7, 2)),
        sync_frame(0x22, 200, session_body("10.1.0.78", 1, 999)),
        sync_frame(0x23, 200, nat_body("10.9.9.9", 20002)),
        sync_frame(0x23, 200, nat_body("10.1.0.79", 1000)),
        # copies claiming the role: priority 255, and the master's own
        # priority from a higher address
        sync_frame(0x22, 255, session_body("10.1.0.80", 1, 1), src_mac=ATTACKER_MAC,
                   src_ip="10.1.0.66"),
        sync_frame(0x22, 200, session_body("10.1.0.81", 1, 1), src_ip="10.1.0.250"),
    ]
    for _ in range(3):
        send(lab, x, forged)
        time.sleep(1)
    assert vrrp_state(a) == "MASTER" and vrrp_state(b) == "BACKUP"
    assert session_rows(b) == [] and session_rows(a) == []
    assert "10.1.0.7" not in b.ask("show nat\n")
    b_grew, a_grew = grew(b_before, drops(b)), grew(a_before, drops(a))
    assert b_grew.get(NOT_FROM_MASTER) == 3 * 4, b_grew
    assert b_grew.get(UNKNOWN_ITEM) == 3 * 2, b_grew
    assert b_grew.get(NAT_OUTSIDE) == 3 * 2, b_grew
    # the master takes no copies at all (those from its own address fail
    # the receive checks before)
    assert a_grew.get(NOT_FROM_MASTER) == 3 * 2, a_grew


def test_with_a_key_recorded_copies_are_useless(lab, daemon, second_daemon):
    a, b = daemon, second_daemon
    x, cli = pair(lab, a, b, key=KEY)
    assert "  sync      authenticated\n" in b.ask("show vrrp\n")
    assert KEY not in a.ask("show conf\n")
    capture = Capture(lab, x, "eth0", ("ip", "proto", "112"))
    assert sh("curl", "-s", "-f", "--max-time", "5", "http://%s/" % VIP, ns=cli,
              check=False).returncode == 0
    assert wait_for(lambda: [r[0] for r in session_rows(b)] == ["10.1.0.50"], 5), \
        session_rows(b)
    assert wait_for(lambda: any(len(f) == 98 and f[34] == 0x22 for f in capture.frames()), 5)
    recorded = [f for f in capture.stop() if len(f) == 98 and f[34] == 0x22]
    altered = bytearray(recorded[0])
    altered[45] = 77  # another client
    before = drops(b)
    send(lab, x, [recorded[0], bytes(altered),
                  sync_frame(0x22, 200, session_body("10.1.0.78", 1, 1))])
    assert wait_for(lambda: grew(before, drops(b)).get(NOT_AUTHENTIC) == 2, 5), drops(b)
    assert grew(before, drops(b)).get(REPLAYED) == 1
    assert [r[0] for r in session_rows(b)] == ["10.1.0.50"]
    assert vrrp_state(a) == "MASTER" and vrrp_state(b) == "BACKUP"


# Keep-alive connections to the virtual server, asked on once a second until
# the stop file appears; a connection that fails is recorded and not opened
# again.
CLIENT = """
import http.client, json, os, sys, time
stop, conns = sys.argv[1], []
for i in range(20):
    c = http.client.HTTPConnection("%s", 80, timeout=20)
    c.connect()
    conns.append(c)
ok, errors, started = 0, [], time.time()
while not os.path.exists(stop) and time.time() - started < 90:
    t0 = time.time()
    for i, c in enumerate(conns):
        if c is None:
            continue
        try:
            c.request("GET", "/")
            r = c.getresponse()
            body = r.read().decode()
            if r.status != 200 or body not in ("t1\\n", "t2\\n"):
                raise RuntimeError("answer %%d %%r" %% (r.status, body))
            ok += 1
        except Exception as e:
            errors.append("%%.1f s, connection %%d: %%r" %% (time.time() - started, i, e))
            conns[i] = None
    time.sleep(max(0, 1 - (time.time() - t0)))
print(json.dumps({"ok": ok, "errors": errors}))
""" % VIP

# 10 000 sessions more: connection attempts from as many ports.
SYNS = """
from scapy.all import IP, TCP, Ether, sendp
sendp([Ether(dst="%s") / IP(src="10.1.0.50", dst="%s") / TCP(sport=p, dport=80, flags="S")
       for p in range(10000, 20000)], iface="eth0", verbose=False)
""" % (VRRP_MAC, VIP)


def copy_state(node):
    for line in node.ask("show vrrp\n").splitlines():
        if line.startswith("  copy"):
            return line.split()[-1]
    return None


def test_a_restarted_master_takes_over_only_with_the_copy(lab, daemon, second_daemon):
    a, b = daemon, second_daemon
    _, cli = pair(lab, a, b, preempt=1)
    stop = os.path.join(lab.tmp, "stop-client")
    scripts = {}
    for name, text in (("client", CLIENT), ("syns", SYNS)):
        scripts[name] = os.path.join(lab.tmp, name + ".py")
        with open(scripts[name], "w") as f:
            f.write(text)
    client = subprocess.Popen(["ip", "netns", "exec", cli, "python3", scripts["client"], stop],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    lab.procs.append(client)
    sh("/usr/bin/python3", scripts["syns"], ns=cli, timeout=60)
    assert wait_for(lambda: session_count(b) >= 10020, 10, 0.5), session_count(b)

    a.ask("stop\n")
    assert wait_for(lambda: vrrp_state(b) == "MASTER", 2, 0.05)
    time.sleep(2)
    began = time.time()
    a.start(netns=lab.pair_ns[0])
    assert wait_for(lambda: copy_state(a) == "complete", 10, 0.05), a.ask("show vrrp\n")
    took = time.time() - began
    copied = session_count(a)
    print("\nbulk copy: complete %.1f s after the restart, %d sessions" % (took, copied))
    assert copied >= 10020
    assert wait_for(lambda: vrrp_state(a) == "MASTER", 8, 0.1), a.ask("show vrrp\n")
    assert wait_for(lambda: vrrp_state(b) == "BACKUP", 2, 0.1)
    time.sleep(3)

    with open(stop, "w"):
        pass
    out, err = client.communicate(timeout=60)
    assert client.returncode == 0, err.decode()
    result = json.loads(out.decode())
    assert result["errors"] == [], (result, a.ask("show drops\n"))
    assert result["ok"] >= 20 * 10, result
