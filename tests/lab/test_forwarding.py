"""IP forwarding: hosts of two networks use the balancer's virtual
addresses as their default routes and reach each other through it once
`ipforwarding` is 1. A neighbour the balancer has not resolved costs the
first packet and one ARP request, and no more."""
from scapy.all import ARP, ICMP, Ether

from lab import network_conf, own_mac, wait_for

NET1 = dict(cidr="198.51.100.0/24", real="198.51.100.2", virt="198.51.100.1")
NET2 = dict(cidr="203.0.113.0/24", real="203.0.113.2", virt="203.0.113.1")


def requests_for(frames, addr, net):
    """The balancer's ARP requests for `addr`, asked from the real address
    of `net`."""
    found = []
    for f in frames:
        p = Ether(f)
        if (ARP in p and p[ARP].op == 1 and p[ARP].pdst == addr and p[ARP].psrc == net["real"]
                and p.src == own_mac(net["real"])):
            found.append(p)
    return found


def echoes(frames):
    return [f for f in frames if ICMP in Ether(f)]


def test_hosts_of_two_networks_reach_each_other(lab, daemon):
    h1 = lab.host("h1", "lb1", "198.51.100.10/24", gateway=NET1["virt"])
    h2 = lab.host("h2", "lb2", "203.0.113.10/24", gateway=NET2["virt"])
    h2.nginx()
    daemon.write_conf("interface lb1\ninterface lb2\n" +
                      network_conf(1, NET1["cidr"], ["lb1"], real=NET1["real"],
                                   virt=NET1["virt"]) +
                      network_conf(2, NET2["cidr"], ["lb2"], real=NET2["real"],
                                   virt=NET2["virt"]))
    daemon.start(netns=lab.balancer())
    at_h1, at_h2 = h1.capture(), h2.capture()

    # routed through the virtual address, but not forwarded
    assert not h1.reaches(h2.ip)
    assert requests_for(at_h2.frames(), h2.ip, NET2) == []

    daemon.ask("set ipforwarding 1\n")
    # the first echo request to the unknown neighbour is dropped and asks
    # for it instead
    assert not h1.reaches(h2.ip)
    assert wait_for(lambda: len(requests_for(at_h2.frames(), h2.ip, NET2)) == 1, 3)
    assert echoes(at_h2.frames()) == []

    # h2's answers in turn wait for h1 to be resolved; bounded retries
    assert wait_for(lambda: h1.reaches(h2.ip), 10, 0.2)
    assert h2.ping(h1.ip, count=3).returncode == 0
    assert h1.curl("http://%s/" % h2.ip) == "h2\n"

    # each neighbour was asked for exactly once
    assert len(requests_for(at_h2.stop(), h2.ip, NET2)) == 1
    assert len(requests_for(at_h1.stop(), h1.ip, NET1)) == 1
