"""Routes and ICMP through the balancer: a host behind a second router is
reached through a `route` (by forwarding, and through dynamic NAT with
pings too), and path MTU discovery works for a virtual server whose
clients sit behind a link with a smaller MTU.

    in    10.0.0.50 on lb interface i0 (network 1, next hop 10.0.0.1)
    r     203.0.113.254 on lb interface o0 (network 2, virtual address and
          NAT address 203.0.113.1) and 192.0.2.254 towards far; forwards
    far   192.0.2.10, default route through r; nginx
    The balancer's default gateway, 203.0.113.99, does not exist: only the
    route leads to far.

    cli   192.0.2.10, default route through pr
    pr    192.0.2.1 towards cli (MTU 1400 on its side of that link) and
          198.51.100.254 on lb interface c0 (network 1, VIP 198.51.100.10);
          forwards, and is the balancer's default gateway
    t1    203.0.113.11 on lb interface s1 (network 2), nginx, default route
          through 203.0.113.1
"""
import hashlib
import os

from scapy.all import ICMP, IP, Ether
from scapy.layers.inet import IPerror, TCPerror

from lab import Host, network_conf, sh, target_conf, target_status, wait_for

FAR = "192.0.2.10"
NAT_ADDRESS = "203.0.113.1"
VIP = "198.51.100.10"


def router(lab, name, lb_if, lb_side):
    """A forwarding namespace joined to the balancer's interface `lb_if`,
    with the address `lb_side` on that link."""
    ns = lab.ns(name)
    lab.link(lab.balancer(), lb_if, ns, "eth0")
    lab.addr(ns, "eth0", lb_side)
    sh("sysctl", "-q", "-w", "net.ipv4.ip_forward=1", ns=ns)
    return ns


def behind(lab, router_ns, name, cidr, router_cidr):
    """A host on a link of its own behind `router_ns` (router side eth1)."""
    ns = lab.ns(name)
    lab.link(router_ns, "eth1", ns, "eth0")
    lab.addr(router_ns, "eth1", router_cidr)
    lab.addr(ns, "eth0", cidr)
    sh("ip", "route", "add", "default", "via", router_cidr.split("/")[0], ns=ns)
    return Host(lab, name, ns, cidr.split("/")[0])


def routed_lab(lab, daemon, nat):
    """`nat` puts network 1 inside and network 2 outside; without, the
    balancer forwards and the router knows the way back to 10.0.0.0/24."""
    inside = lab.host("in", "i0", "10.0.0.50/24", gateway="10.0.0.1")
    r = router(lab, "r", "o0", "203.0.113.254/24")
    far = behind(lab, r, "far", FAR + "/24", "192.0.2.254/24")
    if not nat:
        sh("ip", "route", "add", "10.0.0.0/24", "via", NAT_ADDRESS, ns=r)
    far.nginx()
    role = lambda which: "nat %s\n" % which if nat else ""
    daemon.write_conf(
        "interface i0\ninterface o0\nset ipforwarding 1\n" +
        network_conf(1, "10.0.0.0/24", ["i0"], real="10.0.0.2", virt="10.0.0.1")
        .replace("}", role("inside") + "}") +
        network_conf(2, "203.0.113.0/24", ["o0"], real="203.0.113.2", virt=NAT_ADDRESS)
        .replace("}", role("outside") + "}") +
        "gateway 203.0.113.99\nroute 192.0.2.0 255.255.255.0 203.0.113.254\n")
    daemon.start(netns=lab.balancer())
    return inside, far


def test_a_route_leads_forwarded_traffic_to_its_router(lab, daemon):
    inside, far = routed_lab(lab, daemon, nat=False)
    # the first packets wait for the router's MAC
    assert wait_for(lambda: inside.reaches(FAR), 10, 0.2), daemon.ask("show drops\n")
    assert inside.curl("http://%s/" % FAR) == "far\n"


def test_a_route_leads_nat_traffic_and_pings_to_its_router(lab, daemon):
    inside, far = routed_lab(lab, daemon, nat=True)
    at_far = far.capture("icmp")
    assert wait_for(lambda: inside.reaches(FAR), 10, 0.2), daemon.ask("show drops\n")
    assert inside.ping(FAR, count=3).returncode == 0
    assert inside.curl("http://%s/" % FAR) == "far\n"
    # the far host saw the pings come from the NAT address
    assert wait_for(lambda: any(ICMP in Ether(f) for f in at_far.frames()), 5, 0.2)
    assert {Ether(f)[IP].src for f in at_far.frames()
            if ICMP in Ether(f) and Ether(f)[ICMP].type == 8} == {NAT_ADDRESS}


def test_path_mtu_discovery_through_the_virtual_server(lab, daemon):
    pr = router(lab, "pr", "c0", "198.51.100.254/24")
    client = behind(lab, pr, "cli", "192.0.2.10/24", "192.0.2.1/24")
    # Only the router's side of the client link is small: the client
    # announces a full segment size, so the target's segments must shrink on
    # the router's word alone.
    sh("ip", "link", "set", "eth1", "mtu", "1400", ns=pr)
    target = lab.host("t1", "s1", "203.0.113.11/24", gateway="203.0.113.1")
    target.sysctl("net.ipv4.ip_no_pmtu_disc=0")
    target.nginx()
    with open(os.path.join(target.files_dir, "big"), "wb") as f:
        f.write(os.urandom(3 << 20))
    daemon.write_conf(
        "interface c0\ninterface s1\n" +
        network_conf(1, "198.51.100.0/24", ["c0"], real="198.51.100.2", virt="198.51.100.1") +
        network_conf(2, "203.0.113.0/24", ["s1"], real="203.0.113.2", virt="203.0.113.1") +
        "gateway 198.51.100.254\n" +
        target_conf(1, target.ip, "port 80", "tcpopen 80,1,3") +
        "server 1 {\nipaddr %s\nport 80\nprotocol tcp\ntargets 1\n}\ncommit server 1\n" % VIP)
    daemon.start(netns=lab.balancer())
    assert wait_for(lambda: target_status(daemon, 1).startswith("operational"), 20, 0.5)
    at_target = target.capture("icmp")

    got = os.path.join(lab.tmp, "got")
    r = client.sh("curl", "-s", "-f", "--max-time", "20", "-o", got,
                  "http://%s/files/big" % VIP, check=False, timeout=30)
    assert r.returncode == 0, (r.returncode, daemon.ask("show drops\n"))
    digest = lambda path: hashlib.sha256(open(path, "rb").read()).hexdigest()
    assert digest(got) == digest(os.path.join(target.files_dir, "big"))
    # The router's word reached the target as the target's own traffic's:
    # to its address, about its own segment to the client.
    errors = [Ether(f) for f in at_target.frames()]
    errors = [p for p in errors if ICMP in p and p[ICMP].type == 3 and p[ICMP].code == 4]
    assert errors, "no fragmentation-needed reached the target"
    e = errors[0]
    assert (e[IP].dst, e[IPerror].src, e[IPerror].dst, e[TCPerror].sport) == \
        (target.ip, target.ip, "192.0.2.10", 80)
    assert errors[0][ICMP].nexthopmtu == 1400
