"""IP forwarding: hosts of two networks use the balancer's virtual
addresses as their default routes and reach each other through it once
`ipforwarding` is 1. A neighbour the balancer has not resolved costs the
first packet and one ARP request, and no more."""
from scapy.all import ARP, ICMP, Ether

from lab import NET1, NET2, own_mac, two_networks, wait_for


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
    h1, h2 = two_networks(lab, daemon)
    h2.nginx()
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
