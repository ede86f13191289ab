"""Three active nodes behind a router that spreads flows over them (ECMP).

Each node runs the daemon and a BGP speaker (ExaBGP) whose process is
`trv announce`; the router (BIRD) takes the three routes to the virtual
address and installs them as one multipath route, hashed on layer 4. The
targets answer the clients directly (dsr). Every node chooses a flow's
target from the client's address alone, so a flow that moves to another
node keeps its target, and the node it moves to takes it up mid-stream.

    rt      the router: bridge br0 10.1.0.1/24 (nodes and targets), c0
            10.2.0.1/24 towards the client; BIRD, passive, AS 65000
    n1..n3  10.1.0.11-13 on eth0 for ExaBGP (AS 65001); the daemon owns
            eth0 with the real address 10.1.0.21-23
    t1..t3  nginx on 10.1.0.31-33, the VIP on lo, default route 10.1.0.1
    cli     10.2.0.10 and 30 more addresses, default route 10.2.0.1

30 keep-alive connections, one request a second each, go on without a
failed request through a node killed with SIGKILL, the node started again,
and a target disabled on every node (where only the connections of that
target are reset, by the target they move to). The time from the SIGKILL
to the route gone from the router is printed.

Heavy (a router, three speakers, three daemons), so it runs on the packet
rings only and not again with TRV_PACKET_IO=plain."""
import json
import os
import signal
import subprocess
import time

import pytest

from lab import Host, network_conf, sh, target_conf, target_status, wait_for
from trvproc import TRV

pytestmark = pytest.mark.skipif(os.environ.get("TRV_PACKET_IO") == "plain",
                                reason="heavy: runs on the packet rings only")

# The selection every node makes alike: consistent hashing, keyed by the
# same seed on every node (the default one here).
METHOD = "maglev"

VIP = "192.0.2.10"
ROUTER, ROUTER_AS, NODE_AS = "10.1.0.1", 65000, 65001
NODES = [("n%d" % i, "10.1.0.1%d" % i, "10.1.0.2%d" % i) for i in (1, 2, 3)]
TARGETS = [("t%d" % i, "10.1.0.3%d" % i) for i in (1, 2, 3)]
CLIENTS = ["10.2.0.%d" % i for i in range(200, 230)]


def bird_conf(nodes):
    """The router's BIRD 2 configuration, as the README shows it."""
    text = ("router id %s;\n"
            "protocol device { }\n"
            "# The best route and every equal one go into the kernel as one\n"
            "# multipath route.\n"
            "protocol kernel {\n"
            "    ipv4 { import none; export all; };\n"
            "    merge paths on;\n"
            "}\n"
            "template bgp torvane {\n"
            "    local %s as %d;\n"
            "    passive on;\n"
            "    # a node that goes away whole, its speaker with it\n"
            "    hold time 9;\n"
            "    ipv4 {\n"
            "        import where net ~ [ 192.0.2.0/24{32,32} ];\n"
            "        export none;\n"
            "    };\n"
            "}\n" % (ROUTER, ROUTER, ROUTER_AS))
    for name, ip in nodes:
        text += "protocol bgp %s from torvane { neighbor %s as %d; }\n" % (name, ip, NODE_AS)
    return text


def exabgp_conf(trv, instance, ip):
    """A node's ExaBGP configuration, as the README shows it."""
    return ("process torvane {\n"
            "    run %s announce %d;\n"
            "    encoder text;\n"
            "}\n"
            "neighbor %s {\n"
            "    router-id %s;\n"
            "    local-address %s;\n"
            "    local-as %d;\n"
            "    peer-as %d;\n"
            "    api { processes [ torvane ]; }\n"
            "}\n" % (trv, instance, ROUTER, ip, ip, NODE_AS, ROUTER_AS))


def node_conf(real):
    """A node's daemon: one network, the targets by direct return, one server."""
    text = "interface eth0\n" + network_conf(1, "10.1.0.0/24", ["eth0"], real=real)
    for n, (_, ip) in enumerate(TARGETS, 1):
        text += target_conf(n, ip, "port 80", "tcpopen 80,1,3", "dsr on")
    return text + ("server 1 {\nipaddr %s\nport 80\nprotocol tcp\nmethod %s\ntargets 1,2,3\n}\n"
                   "commit server 1\n" % (VIP, METHOD))


# 30 keep-alive connections, each from its own address, each asking once a
# second until the stop file appears. Every answer (the target's name) or
# failure is recorded with its time; a failed connection is not opened again.
CLIENT = """
import http.client, json, os, sys, time
stop, sources, vip = sys.argv[1], sys.argv[2].split(","), sys.argv[3]
conns = []
for src in sources:
    c = http.client.HTTPConnection(vip, 80, timeout=8, source_address=(src, 0))
    c.connect()
    conns.append(c)
events, started = [], time.time()
while not os.path.exists(stop) and time.time() - started < 75:
    t0 = time.time()
    for i, c in enumerate(conns):
        if c is None:
            continue
        try:
            c.request("GET", "/")
            r = c.getresponse()
            body = r.read().decode().strip()
            if r.status != 200:
                raise RuntimeError("status %d" % r.status)
            events.append((time.time(), i, body))
        except Exception as e:
            events.append((time.time(), i, "error: %r" % e))
            conns[i] = None
    time.sleep(max(0, 1 - (time.time() - t0)))
print(json.dumps(events))
"""


class Cluster:
    def __init__(self, lab, daemons):
        self.lab = lab
        self.daemons = daemons
        os.chmod(lab.tmp, 0o755)  # the speakers read their files as their own user
        self.rt = lab.ns("rt")
        sh("ip", "link", "add", "br0", "type", "bridge", "forward_delay", "0", "stp_state", "0",
           ns=self.rt)
        sh("ip", "link", "set", "br0", "up", ns=self.rt)
        lab.addr(self.rt, "br0", ROUTER + "/24")
        for s in ("net.ipv4.ip_forward=1", "net.ipv4.fib_multipath_hash_policy=1",
                  "net.ipv4.conf.all.rp_filter=0", "net.ipv4.conf.default.rp_filter=0"):
            sh("sysctl", "-q", "-w", s, ns=self.rt)
        self.cli = lab.ns("cli")
        lab.link(self.rt, "c0", self.cli, "eth0")
        lab.addr(self.rt, "c0", "10.2.0.1/24")
        lab.addr(self.cli, "eth0", "10.2.0.10/24")
        for a in CLIENTS:
            lab.addr(self.cli, "eth0", a + "/24")
        sh("ip", "route", "add", "default", "via", "10.2.0.1", ns=self.cli)

        self.targets = []
        for name, ip in TARGETS:
            ns = self.port(name)
            lab.addr(ns, "eth0", ip + "/24")
            sh("ip", "route", "add", "default", "via", ROUTER, ns=ns)
            # the VIP is the target's own, but only for the flows it is sent
            sh("ip", "addr", "add", VIP + "/32", "dev", "lo", ns=ns)
            for s in ("net.ipv4.conf.all.arp_ignore=1", "net.ipv4.conf.all.arp_announce=2"):
                sh("sysctl", "-q", "-w", s, ns=ns)
            h = Host(lab, name, ns, ip)
            h.nginx()
            self.targets.append(h)

        self.bird_text = bird_conf([(name, ip) for name, ip, _ in NODES])
        self.bird_dir = self.files("bird")
        with open(os.path.join(self.bird_dir, "bird.conf"), "w") as f:
            f.write(self.bird_text)
        self.bird_sock = os.path.join(self.bird_dir, "bird.ctl")
        self.bird = lab.spawn(self.rt, "bird", "-f", "-c", os.path.join(self.bird_dir, "bird.conf"),
                              "-s", self.bird_sock, "-P", os.path.join(self.bird_dir, "bird.pid"),
                              stdout=open(os.path.join(self.bird_dir, "bird.out"), "w"),
                              stderr=subprocess.STDOUT)

        self.nodes, self.exabgp_text = [], {}
        for (name, ip, real), inst in zip(NODES, daemons):
            ns = self.port(name)
            lab.addr(ns, "eth0", ip + "/24")
            # the virtual address is the daemon's: the node's own stack
            # forwards nothing
            sh("sysctl", "-q", "-w", "net.ipv4.ip_forward=0", ns=ns)
            inst.write_conf(node_conf(real))
            inst.start(netns=ns)
            self.nodes.append(ns)
        for (name, ip, _), inst, ns in zip(NODES, daemons, self.nodes):
            d = self.files("exabgp-" + name)
            text = exabgp_conf(TRV, inst.number, ip)
            self.exabgp_text[name] = text
            conf = os.path.join(d, "exabgp.conf")
            with open(conf, "w") as f:
                f.write(text)
            os.chmod(conf, 0o644)
            env = dict(os.environ)
            env.update({"exabgp.daemon.user": "exabgp", "exabgp.daemon.daemonize": "false",
                        "exabgp.api.cli": "false", "exabgp.log.destination": "stdout",
                        "exabgp.log.level": "INFO"})
            lab.spawn(ns, "exabgp", conf, env=env,
                      stdout=open(os.path.join(d, "exabgp.out"), "w"), stderr=subprocess.STDOUT)

    def files(self, name):
        d = os.path.join(self.lab.tmp, name)
        os.makedirs(d, exist_ok=True)
        os.chmod(d, 0o755)
        return d

    def port(self, name):
        """A namespace with eth0 on the router's bridge."""
        ns = self.lab.ns(name)
        self.lab.link(ns, "eth0", self.rt, "p" + name)
        sh("ip", "link", "set", "p" + name, "master", "br0", ns=self.rt)
        return ns

    def next_hops(self):
        """The gateways of the router's route to the VIP."""
        r = sh("ip", "-j", "route", "show", VIP, ns=self.rt, check=False)
        routes = json.loads(r.stdout or b"[]")
        hops = set()
        for route in routes:
            if "gateway" in route:
                hops.add(route["gateway"])
            for nh in route.get("nexthops", []):
                hops.add(nh["gateway"])
        return hops

    def log(self, name):
        path = os.path.join(self.lab.tmp, name)
        try:
            with open(path) as f:
                return f.read()[-3000:]
        except OSError:
            return ""


def test_readme_shows_the_lab_configuration():
    path = os.path.join(os.environ.get("TRV_SOURCE_DIR", os.path.join(
        os.path.dirname(__file__), "..", "..")), "README.md")
    with open(path) as f:
        readme = f.read()
    assert bird_conf([(name, ip) for name, ip, _ in NODES]) in readme
    assert exabgp_conf("/usr/sbin/trv", 0, NODES[0][1]) in readme
    assert node_conf(NODES[0][2]) in readme


def sessions(daemon):
    return int(daemon.ask("show sessions\n").split()[0])


def test_three_nodes_carry_the_flows_through_a_node_death_and_a_disabled_target(
        lab, daemon, second_daemon, third_daemon):
    nodes = [daemon, second_daemon, third_daemon]
    cluster = Cluster(lab, nodes)
    all_hops = {ip for _, ip, _ in NODES}
    for d in nodes:
        assert wait_for(lambda: all(target_status(d, n).startswith("operational")
                                    for n in (1, 2, 3)), 20, 0.5), d.ask("show targets\n")
    assert wait_for(lambda: cluster.next_hops() == all_hops, 30, 0.2), \
        (cluster.next_hops(), cluster.log("bird/bird.out"), cluster.log("exabgp-n1/exabgp.out"))

    stop = os.path.join(lab.tmp, "stop")
    script = os.path.join(lab.tmp, "client.py")
    with open(script, "w") as f:
        f.write(CLIENT)
    client = lab.spawn(cluster.cli, "python3", script, stop, ",".join(CLIENTS), VIP,
                       stdout=subprocess.PIPE)
    time.sleep(3)

    # every node carries new connections
    per_node = [sessions(d) for d in nodes]
    print("\nsessions per node: %s" % per_node)
    assert all(n > 0 for n in per_node) and sum(per_node) >= len(CLIENTS), per_node

    # (a) one node dies: its routes go, its flows keep their targets elsewhere
    victim, survivors = nodes[0], nodes[1:]
    before = [sessions(d) for d in survivors]
    pid = victim.pid()
    killed = time.time()
    os.kill(pid, signal.SIGKILL)
    assert wait_for(lambda: NODES[0][1] not in cluster.next_hops(), 5, 0.01), cluster.next_hops()
    withdrawal = time.time() - killed
    print("route withdrawn %.3f s after the SIGKILL" % withdrawal)
    time.sleep(3)
    # the survivors took up flows whose start they never saw
    after = [sessions(d) for d in survivors]
    assert sum(after) > sum(before), (before, after)

    # (b) the node comes back and is announced once its targets are healthy
    started = time.time()
    victim.start(netns=cluster.nodes[0])
    assert wait_for(lambda: cluster.next_hops() == all_hops, 20, 0.05), cluster.next_hops()
    print("route announced again %.3f s after the start" % (time.time() - started))
    time.sleep(3)
    assert sessions(victim) > 0

    # (c) target 1 disabled on every node: only its own connections move
    disabled_at = time.time()
    for d in nodes:
        d.ask("disable target 1\n")
    time.sleep(3)
    assert cluster.next_hops() == all_hops

    open(stop, "w").close()
    out, _ = client.communicate(timeout=30)
    events = json.loads(out)
    first = {}
    for t, i, what in events:
        first.setdefault(i, what)
    errors = [(round(t - disabled_at, 1), i, first[i], what) for t, i, what in events
              if what.startswith("error") and not (first[i] == "t1" and t >= disabled_at)]
    assert not errors, errors
    answered = sum(1 for _, _, what in events if not what.startswith("error"))
    print("%d answers; %d of t1's connections reset after it was disabled" %
          (answered, sum(1 for _, i, what in events if what.startswith("error"))))
    # every connection asked all the way through
    for i in range(len(CLIENTS)):
        if first[i] != "t1":
            assert sum(1 for t, j, _ in events if j == i and t > disabled_at) >= 2, i
    # no answer from another target than the first, but for t1's moved ones
    moved = [(i, what) for t, i, what in events
             if not what.startswith("error") and what != first[i] and first[i] != "t1"]
    assert not moved, moved
    assert withdrawal < 1.5, withdrawal
