"""Layer-2 switching: with `l2switch` the balancer is a learning bridge
between its interfaces, and hosts on two of them talk as if on one wire;
without it nothing passes between them."""
from lab import network_conf


def test_l2switch_joins_hosts_on_two_interfaces(lab, daemon):
    h1 = lab.host("h1", "lb1", "198.51.100.10/24", gateway="198.51.100.1")
    h2 = lab.host("h2", "lb2", "198.51.100.11/24", gateway="198.51.100.1")
    h2.nginx()
    daemon.write_conf("interface lb1\ninterface lb2\n" +
                      network_conf(1, "198.51.100.0/24", ["lb1", "lb2"], real="198.51.100.2",
                                   virt="198.51.100.1"))
    daemon.start(netns=lab.balancer())
    url = "http://%s/" % h2.ip

    # broadcasts (the hosts' ARP requests) are not passed on
    assert not h1.reaches(h2.ip)
    assert h1.curl(url, timeout=2) is None

    daemon.ask("l2switch\n")
    assert h1.ping(h2.ip, count=3).returncode == 0
    assert h2.ping(h1.ip, count=3).returncode == 0
    assert h1.curl(url) == "h2\n"

    # both hosts know each other's MAC now: unicast frames stop as well
    daemon.ask("no l2switch\n")
    assert not h1.reaches(h2.ip)
    assert h1.curl(url, timeout=2) is None
