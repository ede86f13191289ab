"""The balancer's own addresses seen from real hosts: arping and ping get
answers with the generated MACs, but only on the interfaces of the address's
network; requests for known foreign addresses are swallowed, and another host
answering for a VIP is logged as a conflict."""
import pytest

from lab import network_conf, own_mac, target_conf, wait_for

REAL, VIRT, VIP = "198.51.100.2", "198.51.100.1", "198.51.100.100"
OTHER_VIP = "198.51.100.101"


@pytest.fixture
def hosts(lab):
    """h1 and h2 on lb1 and lb2, both in network 1; h3 on lb3, which the
    daemon owns but which belongs to no network, with an address of the same
    subnet."""
    return (lab.host("h1", "lb1", "198.51.100.10/24", gateway=VIRT),
            lab.host("h2", "lb2", "198.51.100.11/24", gateway=VIRT),
            lab.host("h3", "lb3", "198.51.100.13/24", gateway=VIRT))


def start(lab, daemon, *extra):
    daemon.write_conf("interface lb1\ninterface lb2\ninterface lb3\n" +
                      network_conf(1, "198.51.100.0/24", ["lb1", "lb2"], real=REAL, virt=VIRT) +
                      "vip %s\nvip %s\n" % (VIP, OTHER_VIP) + "".join(extra))
    daemon.start(netns=lab.balancer())


@pytest.mark.parametrize("addr", [REAL, VIRT, VIP], ids=["real", "virt", "vip"])
def test_arp_answer_only_inside_the_network(lab, daemon, hosts, addr):
    h1, _, h3 = hosts
    start(lab, daemon)
    assert h1.arping(addr) == [own_mac(addr)] * 2
    # lb3 is attached to the daemon but not to network 1
    assert h3.arping(addr) == []


def test_request_for_a_known_target_is_neither_answered_nor_switched(lab, daemon, hosts):
    h1, h2, _ = hosts
    h2.add_addr("198.51.100.12/24")
    start(lab, daemon, "l2switch\n", target_conf(1, h2.ip))
    # an address the daemon does not know is switched to h2, which answers
    assert h1.arping("198.51.100.12") == [h2.mac] * 2
    # the target's address is known: h2 never hears h1 asking for it
    assert h1.arping(h2.ip) == []


def test_second_host_answering_for_a_vip_is_a_conflict(lab, daemon, hosts):
    h1 = hosts[0]
    start(lab, daemon)
    h1.add_addr(OTHER_VIP + "/24")
    h1.sh("arping", "-U", "-P", "-i", "eth0", "-c", "1", "-S", OTHER_VIP, OTHER_VIP,
          check=False)
    line = "IP address conflict: %s claims to be local VIP %s" % (h1.mac, OTHER_VIP)
    assert wait_for(lambda: line in daemon.ask("show log\n"), 5, 0.2)


@pytest.mark.parametrize("localvirt", [0, 1])
def test_ping_of_own_addresses(lab, daemon, hosts, localvirt):
    h1, _, h3 = hosts
    start(lab, daemon, "set localvirt %d\n" % localvirt)
    for addr in (REAL, VIRT, VIP):
        for size in (56, 1000):
            r = h1.ping(addr, count=2, size=size, wait=1)
            out = r.stdout.decode()
            if localvirt and addr == VIRT:
                assert r.returncode != 0, out
                continue
            # ping compares the echoed data and reports bad checksums itself
            assert r.returncode == 0 and out.count("%d bytes from %s" % (size + 8, addr)) == 2, out
            assert "BAD CHECKSUM" not in out and "wrong data" not in out, out
    # from an interface outside the network no ping is answered, even when
    # the host knows the MAC
    h3.sh("ip", "neigh", "replace", VIP, "lladdr", own_mac(VIP), "dev", "eth0")
    assert h3.ping(VIP, wait=1).returncode != 0
