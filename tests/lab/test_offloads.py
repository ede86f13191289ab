"""Balancing, direct server return, NAT and forwarding with the kernel's
default offloads left on at every veth end, the balancer's own included.
The client's and the targets' stacks then hand the balancer TCP streams in
aggregates of up to 64 KB, with the transport checksum left to the receiver.
The balancer rewrites each aggregate's headers once and sends it whole, for
the kernel to cut on the way out (`show ifstat`: "aggregates sent whole"),
and files cross both ways (a GET and a PUT to nginx) unchanged.

A target behind an interface of the balancer whose segmentation offload is
off gets the same stream in frames its link carries, cut by the balancer."""
import hashlib
import os

import pytest

from farm import VIP, Farm
from lab import drops, read_pcap, sh

SIZE = 3 << 20


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def ifstat(daemon):
    """The counts of `show ifstat` by interface and line text."""
    found, name = {}, None
    for line in daemon.ask("show ifstat\n").splitlines():
        if line.startswith("interface "):
            name = line.split()[1]
            found[name] = {}
        elif name and line.strip():
            text, _, count = line.strip().rpartition(" ")
            if count.isdigit():
                found[name][text] = int(count)
    return found


def cross_both_ways(lab, farm, url):
    """A GET and a PUT of SIZE random bytes; both arrive unchanged."""
    t1 = farm.targets[0]
    with open(os.path.join(t1.files_dir, "down"), "wb") as f:
        f.write(os.urandom(SIZE))
    got = os.path.join(lab.tmp, "got")
    farm.client.sh("curl", "-s", "-f", "--max-time", "20", "-o", got, url + "down",
                   timeout=30)
    assert digest(got) == digest(os.path.join(t1.files_dir, "down"))
    sent = os.path.join(lab.tmp, "sent")
    with open(sent, "wb") as f:
        f.write(os.urandom(SIZE))
    farm.client.sh("curl", "-s", "-f", "--max-time", "20", "-T", sent, url + "up", timeout=30)
    assert digest(os.path.join(t1.files_dir, "up")) == digest(sent)


def offloads_on(lab, farm):
    """GRO on at every veth end too (a veth has it off by default), TSO as
    the kernel leaves it: on."""
    ends = [(h.ns, "eth0") for h in [farm.client] + farm.targets] + \
        [(lab.balancer(), "c0")] + [(lab.balancer(), "s%d" % i)
                                    for i in range(1, len(farm.targets) + 1)]
    for ns, ifname in ends:
        sh("ethtool", "-K", ifname, "gro", "on", ns=ns)
        features = sh("ethtool", "-k", ifname, ns=ns).stdout.decode()
        assert "tcp-segmentation-offload: on" in features, features
        assert "generic-receive-offload: on" in features, features


def no_frame_lost(daemon):
    counts = drops(daemon)
    for reason in ("longer than the receive buffer",
                   "longer than the MTU of the outgoing interface"):
        assert counts.get(reason, 0) == 0, counts


@pytest.mark.parametrize("mode", ["balancing", "dsr", "nat", "forwarding"])
def test_aggregates_cross_whole_with_the_offloads_on(lab, daemon, mode):
    lab.keep_offloads = True
    farm = Farm(lab, ntargets=1)
    t1 = farm.targets[0]
    offloads_on(lab, farm)
    target_lines = ["port 80", "tcpopen 80,1,3"]
    if mode in ("forwarding", "nat"):
        # Another port than the one the client asks for: what the target
        # sends from its balanced port is taken for an answer to translate.
        target_lines = ["port 8080", "ping 1,3"]
    if mode == "dsr":
        t1.sh("ip", "addr", "add", VIP + "/32", "dev", "lo")
        t1.sysctl("net.ipv4.conf.all.arp_ignore=1")
        t1.sysctl("net.ipv4.conf.all.arp_announce=2")
        target_lines.append("dsr on")
    extra = "" if mode == "balancing" else "set ipforwarding 1\n"
    if mode == "nat":
        extra = "disable networks 1,2\nnetwork 1 nat inside\nnetwork 2 nat outside\n" \
                "enable networks 1,2\n"
    farm.start(daemon, ["ipaddr " + VIP, "port 80", "protocol tcp", "targets 1"],
               target_lines=target_lines, extra=extra)
    dumps = os.path.join(lab.tmp, "dump")
    if mode == "balancing":
        os.mkdir(dumps)
        assert "ERROR" not in daemon.ask("dump c0 %s\n" % dumps)
    cross_both_ways(lab, farm, "http://%s/files/" % (t1.ip if mode in ("forwarding", "nat")
                                                     else VIP))
    if mode == "balancing":
        # An aggregate is one record as long as the aggregate, both ways.
        daemon.ask("no dump c0 %s\n" % dumps)
        records = []
        for name in sorted(os.listdir(dumps)):
            path = os.path.join(dumps, name)
            assert sh("tcpdump", "-nn", "-r", path, check=False).returncode == 0
            records += read_pcap(path)
        long_ones = [f for f in records if len(f) > 1514]
        assert any(f[30:34] == bytes([198, 51, 100, 10]) for f in long_ones)
        assert any(f[26:30] == bytes([198, 51, 100, 10]) for f in long_ones)
    stats = ifstat(daemon)
    print(stats)
    # Both ways went in aggregates, sent whole; none was dropped.
    for name in ("c0", "s1"):
        assert stats[name].get("aggregates sent whole", 0) > 0, stats
    if mode == "nat":
        assert farm.client.ip in daemon.ask("show nat\n")
    no_frame_lost(daemon)


def test_a_link_without_the_offload_gets_frames_it_carries(lab, daemon):
    lab.keep_offloads = True
    farm = Farm(lab, ntargets=1)
    t1 = farm.targets[0]
    offloads_on(lab, farm)
    # The target's end takes frames as they come, so that its capture shows
    # them as the link carried them.
    sh("ethtool", "-K", "s1", "tso", "off", ns=lab.balancer())
    t1.sh("ethtool", "-K", "eth0", "gro", "off")
    farm.start(daemon, ["ipaddr " + VIP, "port 80", "protocol tcp", "targets 1"])
    capture = t1.capture("tcp", "port", "80")
    cross_both_ways(lab, farm, "http://%s/files/" % VIP)
    frames = capture.stop()
    towards_t1 = [f for f in frames if f[30:34] == bytes(int(b) for b in t1.ip.split("."))]
    # (tcpdump may miss some under the burst; those it saw count)
    assert len([f for f in towards_t1 if len(f) > 1000]) > 100, len(towards_t1)
    assert max(len(f) for f in towards_t1) <= 1514, max(len(f) for f in towards_t1)
    stats = ifstat(daemon)
    print(stats)
    assert stats["s1"].get("aggregated frames cut into frames", 0) > 0, stats
    assert stats["s1"].get("aggregates sent whole", 0) == 0, stats
    # The other way the client's link still takes them whole.
    assert stats["c0"].get("aggregates sent whole", 0) > 0, stats
    no_frame_lost(daemon)
