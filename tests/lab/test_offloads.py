"""Balancing, direct server return and forwarding with the kernel's default
offloads left on at every veth end. The client's and the targets' stacks then
hand the balancer TCP streams in aggregated frames of up to 64 KB, with the
transport checksum left to the receiver; the balancer cuts each into frames a
link carries, every one with its own checksum, and files cross both ways (a
GET and a PUT to nginx) unchanged.

The balancer turns the offloads of its own ends off; those of the hosts' ends
stay on, which is what a neighbour in the same host looks like."""
import hashlib
import os

import pytest

from farm import VIP, Farm
from lab import drops

SIZE = 3 << 20


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def ifstat(daemon):
    """The lines of `show ifstat` by interface."""
    found, name = {}, None
    for line in daemon.ask("show ifstat\n").splitlines():
        if line.startswith("interface "):
            name = line.split()[1]
            found[name] = []
        elif name:
            found[name].append(line.strip())
    return found


@pytest.mark.parametrize("mode", ["balancing", "dsr", "forwarding"])
def test_files_cross_with_the_default_offloads_on(lab, daemon, mode):
    lab.keep_offloads = True
    farm = Farm(lab, ntargets=1)
    t1 = farm.targets[0]
    for h in (farm.client, t1):
        features = h.sh("ethtool", "-k", "eth0").stdout.decode()
        assert "tcp-segmentation-offload: on" in features, features
    target_lines = ["port 80", "tcpopen 80,1,3"]
    if mode == "forwarding":
        # Another port than the one the client asks for: what the target
        # sends from its balanced port is taken for an answer to translate.
        target_lines = ["port 8080", "ping 1,3"]
    if mode == "dsr":
        t1.sh("ip", "addr", "add", VIP + "/32", "dev", "lo")
        t1.sysctl("net.ipv4.conf.all.arp_ignore=1")
        t1.sysctl("net.ipv4.conf.all.arp_announce=2")
        target_lines.append("dsr on")
    farm.start(daemon, ["ipaddr " + VIP, "port 80", "protocol tcp", "targets 1"],
               target_lines=target_lines,
               extra="" if mode == "balancing" else "set ipforwarding 1\n")
    url = "http://%s/files/" % (t1.ip if mode == "forwarding" else VIP)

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

    # Both hosts' stacks sent aggregated frames, and none was dropped whole.
    stats = ifstat(daemon)
    for name in ("c0", "s1"):
        assert any(line.startswith("aggregated frames cut into frames ") for line in stats[name]), \
            stats
    counts = drops(daemon)
    for reason in ("longer than the receive buffer", "longer than the MTU of the outgoing interface"):
        assert counts.get(reason, 0) == 0, counts
