"""Link balancing: an `any` server whose targets are two routers spreads the
outbound connections of inside clients over both links, keeps a client on
its link, and moves the clients of a router whose health check fails.

    cli   10.1.0.11... on lb interface c0 (network 1), default route through
          the balancer's virtual address 10.1.0.1
    r1    10.2.0.2 on lb interface l1 (network 2) and 10.9.1.1 towards the
          outside host; forwards and masquerades, as an uplink would
    r2    10.3.0.2 on lb interface l2 (network 3) and 10.9.2.1 the same
    out   192.0.2.80 behind both routers (10.9.1.100 and 10.9.2.100); its
          HTTP server answers with the address the connection came from, so
          the answer names the link
"""
import os
from collections import Counter

from lab import network_conf, sh, target_conf, target_status, wait_for

SERVICE = "192.0.2.80"
LINKS = {"10.9.1.1": 1, "10.9.2.1": 2}  # the masquerading address: the link number

# Answers every request with the peer's address, one connection at a time.
PEER_ECHO = ("import socket\n"
             "s = socket.socket()\n"
             "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
             "s.bind(('', 80))\n"
             "s.listen(64)\n"
             "while True:\n"
             "    c, peer = s.accept()\n"
             "    c.settimeout(2)\n"
             "    try:\n"
             "        c.recv(4096)\n"
             "        body = peer[0] + '\\n'\n"
             "        c.sendall(('HTTP/1.0 200 OK\\r\\nContent-Length: %d\\r\\n\\r\\n%s'\n"
             "                   % (len(body), body)).encode())\n"
             "    except OSError:\n"
             "        pass\n"
             "    c.close()\n")

MASQUERADE = ("table ip uplink {\n"
              " chain post {\n"
              "  type nat hook postrouting priority srcnat; policy accept;\n"
              "  oifname \"eth1\" masquerade\n"
              " }\n"
              "}\n")


def router(lab, out_ns, number):
    """Router r<number> between lb interface l<number> and the outside host."""
    r = lab.host("r%d" % number, "l%d" % number, "10.%d.0.2/24" % (number + 1),
                 gateway="10.%d.0.1" % (number + 1))
    lab.link(r.ns, "eth1", out_ns, "eth%d" % number)
    lab.addr(r.ns, "eth1", "10.9.%d.1/24" % number)
    lab.addr(out_ns, "eth%d" % number, "10.9.%d.100/24" % number)
    r.sh("ip", "route", "add", SERVICE + "/32", "via", "10.9.%d.100" % number)
    r.sysctl("net.ipv4.ip_forward=1")
    rules = os.path.join(lab.tmp, "uplink.nft")
    with open(rules, "w") as f:
        f.write(MASQUERADE)
    r.sh("nft", "-f", rules)
    return r


def link_lab(lab, daemon, clients):
    cli = lab.host("cli", "c0", "10.1.0.11/24", gateway="10.1.0.1")
    addrs = ["10.1.0.%d" % (11 + i) for i in range(clients)]
    for a in addrs[1:]:
        cli.add_addr(a + "/24")
    out_ns = lab.ns("out")
    routers = [router(lab, out_ns, n) for n in (1, 2)]
    sh("ip", "addr", "add", SERVICE + "/32", "dev", "lo", ns=out_ns)
    lab.spawn(out_ns, "python3", "-c", PEER_ECHO)
    daemon.write_conf(
        "interface c0\ninterface l1\ninterface l2\nset ipforwarding 1\n" +
        network_conf(1, "10.1.0.0/24", ["c0"], real="10.1.0.2", virt="10.1.0.1") +
        network_conf(2, "10.2.0.0/24", ["l1"], real="10.2.0.3", virt="10.2.0.1") +
        network_conf(3, "10.3.0.0/24", ["l2"], real="10.3.0.3", virt="10.3.0.1") +
        target_conf(1, "10.2.0.2", "ping 1,3") + target_conf(2, "10.3.0.2", "ping 1,3") +
        "server 1 {\nipaddr any\nmethod rr\ntargets 1,2\n}\ncommit server 1\n")
    daemon.start(netns=lab.balancer())
    assert wait_for(lambda: all(target_status(daemon, n).startswith("operational")
                                for n in (1, 2)), 20, 0.5), daemon.ask("show targets\n")
    return cli, addrs, routers


def link_of(cli, src):
    """The link (1 or 2) the outside host saw a connection from `src` come
    over, or None when the request failed."""
    r = cli.sh("curl", "-s", "-f", "--max-time", "3", "--interface", src,
               "http://%s/" % SERVICE, check=False, timeout=15)
    return LINKS.get(r.stdout.decode().strip()) if r.returncode == 0 else None


def test_clients_spread_over_the_links_stay_on_theirs_and_move_when_one_fails(lab, daemon):
    cli, addrs, routers = link_lab(lab, daemon, clients=8)

    first = {src: link_of(cli, src) for src in addrs}
    assert None not in first.values(), (first, daemon.ask("show drops\n"))
    # Round robin over two routers: every new client takes the next link.
    assert Counter(first.values()) == {1: 4, 2: 4}, first
    for _ in range(2):
        assert {src: link_of(cli, src) for src in addrs} == first

    # Router 1 stops answering its health check (it still forwards): once
    # the balancer sees it down, its clients leave through router 2.
    routers[0].sysctl("net.ipv4.icmp_echo_ignore_all=1")
    assert wait_for(lambda: not target_status(daemon, 1).startswith("operational"), 20, 0.5)
    after = {src: link_of(cli, src) for src in addrs}
    assert set(after.values()) == {2}, (after, daemon.ask("show drops\n"))
