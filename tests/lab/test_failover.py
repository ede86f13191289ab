"""Two balancers as one VRRP router in front of two nginx targets: a client
holds 20 keep-alive connections through the virtual server and asks on each
of them once a second while the master resigns, comes back, takes over again
with preemption and is finally killed. Every answer must come, on the same
connections: the backup holds a copy of every session when it takes over.
Each connection is a session of its own, placed at random, so that a node
without the copies would send about half of them to the other target, which
resets them. The client network is also `nat inside` and the target
network `nat outside`: one more connection of the client goes straight to an
echo service on t1 through the NAT address, and its translation must carry
over the same way.

    cli   10.1.0.50 on bridge brc (the client segment)
    a, b  trv nodes, c0 on brc and t0 on brt; real addresses .2 (a) and .3
          (b) on both networks; the shared addresses are the virtual server
          10.1.0.10 and the networks' virt addresses 10.1.0.1 and 10.2.0.1
    t1,t2 nginx on brt (10.2.0.11 and .12), default route through 10.2.0.1
"""
import json
import os
import subprocess
import time

from lab import Host, network_conf, sh, target_conf, target_status, wait_for

VIP = "10.1.0.10"
CONNECTIONS = 20

ECHO_PORT = 7007

# Asks on every connection once a second until the stop file appears; any
# error, reset or wrong answer is recorded, and the connection is not
# opened again: a lost connection must show. The last connection is the
# one through NAT, to the echo service.
CLIENT = """
import http.client, json, os, socket, sys, time
stop, conns = sys.argv[1], []
for i in range(%(n)d):
    c = http.client.HTTPConnection("%(vip)s", 80, timeout=20)
    c.connect()
    conns.append(c)
echo = socket.create_connection(("10.2.0.11", %(echo)d), timeout=20)
conns.append(echo)
ok, errors, started, line = 0, [], time.time(), 0
while not os.path.exists(stop) and time.time() - started < 120:
    t0 = time.time()
    for i, c in enumerate(conns):
        if c is None:
            continue
        try:
            if c is echo:
                line += 1
                want = ("line %%d\\n" %% line).encode()
                c.sendall(want)
                got = b""
                while len(got) < len(want):
                    part = c.recv(len(want) - len(got))
                    if not part:
                        raise RuntimeError("echo connection closed")
                    got += part
                if got != want:
                    raise RuntimeError("echo %%r" %% got)
            else:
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
"""

# The echo service on t1, whose answers see the NAT address as the client.
ECHO = """
import socket, threading
def serve(c):
    while True:
        data = c.recv(4096)
        if not data:
            return
        c.sendall(data)
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("", %d))
s.listen(8)
while True:
    c, peer = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
""" % ECHO_PORT


def node_conf(priority, last_byte):
    return ("interface c0\ninterface t0\n"
            "vrrp {\nvrid 7\npriority %d\nnetwork 1\n}\n" % priority +
            network_conf(1, "10.1.0.0/24", ["c0"], real="10.1.0.%d" % last_byte,
                         virt="10.1.0.1").replace("interface c0", "nat inside\ninterface c0") +
            network_conf(2, "10.2.0.0/24", ["t0"], real="10.2.0.%d" % last_byte,
                         virt="10.2.0.1").replace("interface t0", "nat outside\ninterface t0") +
            target_conf(1, "10.2.0.11", "port 80", "tcpopen 80,1,3") +
            target_conf(2, "10.2.0.12", "port 80", "tcpopen 80,1,3") +
            "server 1 {\nipaddr %s\nport 80\nprotocol tcp\nportrel on\nmethod random\ntargets 1,2\n}\n"
            "commit server 1\n"
            % VIP)


def vrrp_state(node):
    try:
        return node.ask("show vrrp\n").split("\n")[0].split()[-1]
    except AssertionError:  # not running
        return None


def test_connections_survive_resign_return_preemption_and_a_killed_master(lab, daemon,
                                                                         second_daemon):
    sw = lab.ns("sw")
    for br in ("brc", "brt"):
        sh("ip", "link", "add", br, "type", "bridge", "forward_delay", "0", "stp_state", "0",
           ns=sw)
        sh("ip", "link", "set", br, "up", ns=sw)

    def port(ns, ifname, br, name):
        lab.link(ns, ifname, sw, name)
        sh("ip", "link", "set", name, "master", br, ns=sw)

    nodes = {}
    for name, inst, priority, last in (("a", daemon, 200, 2), ("b", second_daemon, 100, 3)):
        ns = lab.ns("lb" + name)
        port(ns, "c0", "brc", "c" + name)
        port(ns, "t0", "brt", "t" + name)
        inst.write_conf(node_conf(priority, last))
        nodes[name] = (inst, ns)
    cli_ns = lab.ns("cli")
    port(cli_ns, "eth0", "brc", "cc")
    lab.addr(cli_ns, "eth0", "10.1.0.50/24")
    sh("ip", "route", "add", "default", "via", "10.1.0.1", ns=cli_ns)
    for i in (1, 2):
        ns = lab.ns("t%d" % i)
        port(ns, "eth0", "brt", "pt%d" % i)
        lab.addr(ns, "eth0", "10.2.0.1%d/24" % i)
        sh("ip", "route", "add", "default", "via", "10.2.0.1", ns=ns)
        Host(lab, "t%d" % i, ns, "10.2.0.1%d" % i).nginx()
        if i == 1:
            lab.spawn(ns, "python3", "-c", ECHO)

    a, b = daemon, second_daemon
    a.start(netns=nodes["a"][1])
    b.start(netns=nodes["b"][1])
    for node in (a, b):
        assert wait_for(lambda: all(target_status(node, n).startswith("operational")
                                    for n in (1, 2)), 20, 0.5), node.ask("show targets\n")
    assert wait_for(lambda: vrrp_state(a) == "MASTER" and vrrp_state(b) == "BACKUP", 10, 0.2)

    stop = os.path.join(lab.tmp, "stop-client")
    script = os.path.join(lab.tmp, "client.py")
    with open(script, "w") as f:
        f.write(CLIENT % {"n": CONNECTIONS, "vip": VIP, "echo": ECHO_PORT})
    client = subprocess.Popen(["ip", "netns", "exec", cli_ns, "python3", script, stop],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    lab.procs.append(client)
    log = []

    def phase(what, node, want, within):
        started = time.time()
        took = wait_for(lambda: vrrp_state(node) == want, within, 0.05)
        log.append("%s: %s in %.1f s" % (what, want if took else "not " + want,
                                         time.time() - started))
        assert took, log

    time.sleep(3)
    # (a) The master resigns through the control channel: the backup takes
    # over at the next tick.
    a.ask("stop\n")
    phase("a resigned", b, "MASTER", 2.0)
    time.sleep(3)

    # a comes back with vrrppreempt 0: it follows b although its priority
    # is higher, and b's copies reach it meanwhile.
    a.start(netns=nodes["a"][1])
    phase("a back", a, "BACKUP", 5)
    time.sleep(13)  # longer than sessionsynciv: every session copied again
    assert vrrp_state(a) == "BACKUP" and vrrp_state(b) == "MASTER"
    # With preemption and its higher priority it takes over.
    a.ask("set vrrppreempt 1\n")
    phase("a preempts", a, "MASTER", 6)
    phase("b gives way", b, "BACKUP", 2)
    time.sleep(13)  # b holds copies of what a serves now

    # (b) The master dies without a word: the backup takes over once the
    # master has been silent for longer than vrrpmasterdown (3 s).
    a.kill()
    phase("a killed", b, "MASTER", 5.5)
    time.sleep(4)

    with open(stop, "w"):
        pass
    out, err = client.communicate(timeout=60)
    assert client.returncode == 0, err.decode()
    result = json.loads(out.decode())
    assert result["errors"] == [], (result, log, b.ask("show drops\n"))
    # About 40 rounds: every connection asked in nearly every one of them.
    assert result["ok"] >= (CONNECTIONS + 1) * 30, (result, log)
