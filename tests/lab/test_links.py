"""Links under real conditions: an interface taken down, one deleted and made
again under its name, and a frame longer than the link it would leave on.

A link that is down costs the daemon no CPU and drops what it would send on
it; a link that comes back, even as a new interface, carries traffic again
without a restart; a frame the egress link cannot carry is dropped and
counted, and the link keeps working."""
import json
import os
import time

from farm import CLIENT, TARGET_VIRT, VIP, Farm
from lab import drops, own_mac, sh, target_status, wait_for

SERVER = ["ipaddr %s" % VIP, "port 80", "protocol tcp", "targets 1"]
LINK_DOWN = "outgoing interface down"
MTU = "longer than the MTU of the outgoing interface"


def cpu_seconds(pid):
    """User and system time of every thread of process `pid` so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_share(pid, seconds=2.0):
    """The share of one CPU that process `pid` used over `seconds`."""
    start, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return (cpu_seconds(pid) - start) / (time.monotonic() - t0)


def operational(daemon, n=1):
    return target_status(daemon, n).startswith("operational")


def log_lines(daemon, text):
    return [line for line in daemon.ask("show log\n").splitlines() if text in line]


def test_link_down_costs_no_cpu_and_comes_back(lab, daemon):
    farm = Farm(lab, ntargets=1)
    farm.start(daemon, SERVER)
    assert farm.get() == "t1"
    idle = cpu_share(daemon.pid())

    sh("ip", "link", "set", "s1", "down", ns=lab.balancer())
    try:
        # the probes towards the target are dropped as such, not handed on
        assert wait_for(lambda: drops(daemon).get(LINK_DOWN, 0) > 0, 10, 0.2), \
            daemon.ask("show drops\n")
        down = cpu_share(daemon.pid())
        print("CPU of trv: %.3f idle, %.3f with a link down" % (idle, down))
        assert down < 0.15, "trv used %.0f %% of a CPU with a link down" % (down * 100)
    finally:
        sh("ip", "link", "set", "s1", "up", ns=lab.balancer())

    assert wait_for(lambda: farm.get() == "t1", 30, 0.5)
    assert wait_for(lambda: operational(daemon), 20, 0.5), daemon.ask("show target 1\n")
    # each change of the link is logged once
    assert len(log_lines(daemon, "interface s1: network is down")) == 1
    assert len(log_lines(daemon, "interface s1: network is up")) == 1


def test_interface_made_again_is_reopened(lab, daemon):
    farm = Farm(lab, ntargets=1)
    farm.start(daemon, SERVER)
    t1, lb = farm.targets[0], lab.balancer()
    assert farm.get() == "t1"
    mac = t1.mac

    # deleting one end of a veth pair deletes the other too
    sh("ip", "link", "del", "s1", ns=lb)
    assert wait_for(lambda: target_status(daemon, 1).startswith("down"), 20, 0.5)
    assert wait_for(lambda: log_lines(daemon, "interface s1: gone"), 10, 0.2)
    assert farm.get(timeout=1) is None
    gone = cpu_share(daemon.pid())
    print("CPU of trv with an interface gone: %.3f" % gone)
    assert gone < 0.15, "trv used %.0f %% of a CPU with an interface gone" % (gone * 100)

    lab.link(lb, "s1", t1.ns, "eth0")
    # The target is the same host as before: only the balancer's side of the
    # wire was made again.
    t1.sh("ip", "link", "set", "eth0", "down")
    t1.sh("ip", "link", "set", "eth0", "address", mac)
    t1.sh("ip", "link", "set", "eth0", "up")
    t1.add_addr(t1.ip + "/24")
    t1.sh("ip", "route", "add", "default", "via", TARGET_VIRT)
    assert wait_for(lambda: operational(daemon), 30, 0.5), daemon.ask("show target 1\n")
    assert wait_for(lambda: farm.get() == "t1", 20, 0.5)

    assert len(log_lines(daemon, "interface s1: re-opened")) == 1
    # the new interface is the daemon's as the old one was: promiscuous,
    # and still the slot that network 2 names
    info = json.loads(sh("ip", "-d", "-j", "link", "show", "s1", ns=lb).stdout)
    assert info[0]["promiscuity"] == 1
    assert "interface s1\n" in daemon.ask("show ifstat\n")


# A TCP segment of 3550 bytes from the client to the virtual server, which
# would forward it to the target.
JUMBO = r"""
import sys
from scapy.all import IP, TCP, Ether, Raw, sendp
vip_mac, src, dst, size = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
frame = (Ether(dst=vip_mac) / IP(src=src, dst=dst) /
         TCP(sport=40000, dport=80, flags="PA", seq=1) / Raw(b"j" * (size - 54)))
assert len(bytes(frame)) == size
sendp(frame, iface="eth0", verbose=False)
"""


def send_jumbo(lab, farm, size=3550):
    script = os.path.join(lab.tmp, "jumbo.py")
    with open(script, "w") as f:
        f.write(JUMBO)
    farm.client.sh("/usr/bin/python3", script, own_mac(VIP), CLIENT, VIP, size, timeout=60)


def test_frame_longer_than_the_egress_mtu_is_dropped(lab, daemon):
    farm = Farm(lab, ntargets=1)
    t1, lb = farm.targets[0], lab.balancer()
    # jumbo frames on the client's link; the target's link has 1500 bytes
    sh("ip", "link", "set", "c0", "mtu", 9000, ns=lb)
    farm.client.sh("ip", "link", "set", "eth0", "mtu", 9000)
    farm.start(daemon, SERVER)
    assert farm.get() == "t1"
    at_t1 = t1.capture("greater", "3000")

    send_jumbo(lab, farm)
    assert wait_for(lambda: drops(daemon).get(MTU, 0) == 1, 10, 0.2), \
        daemon.ask("show drops\n")
    # the link towards the target carries on at once
    for _ in range(3):
        assert farm.get() == "t1"
    assert operational(daemon)
    assert at_t1.frames() == []

    # an MTU raised while the daemon runs is learned
    sh("ip", "link", "set", "s1", "mtu", 9000, ns=lb)
    t1.sh("ip", "link", "set", "eth0", "mtu", 9000)
    assert wait_for(lambda: log_lines(daemon, "interface s1: MTU 9000"), 10, 0.2)
    send_jumbo(lab, farm)
    assert wait_for(lambda: len(at_t1.frames()) == 1, 10, 0.2)
    assert drops(daemon).get(MTU, 0) == 1
    assert farm.get() == "t1"


def features(ns, ifname):
    """The on/off state of an interface's offloads, as ethtool -k shows them."""
    text = sh("ethtool", "-k", ifname, ns=ns).stdout.decode()
    state = {}
    for line in text.splitlines()[1:]:
        name, _, rest = line.strip().partition(":")
        state[name] = rest.split()[0] if rest.split() else ""
    return state


def test_offloads_stay_as_they_were_while_attached(lab, daemon):
    """Receive aggregation and segmentation stay on: the daemon passes
    aggregates on whole. Only large receive offload, which a veth does not
    have, would be turned off and put back."""
    h = lab.host("h1", "lb1", "198.51.100.10/24")
    lb = lab.balancer()
    kinds = ["generic-receive-offload", "tx-tcp-segmentation", "generic-segmentation-offload"]
    sh("ethtool", "-K", "lb1", "tx", "on", "gro", "on", "tso", "on", "gso", "on", ns=lb)
    assert all(features(lb, "lb1")[k] == "on" for k in kinds)
    daemon.write_conf("interface lb1\n")
    daemon.start(netns=lb)
    assert all(features(lb, "lb1")[k] == "on" for k in kinds), \
        [(k, features(lb, "lb1")[k]) for k in kinds] + [daemon.ask("show log\n")]
    assert "offloads turned off" not in daemon.ask("show log\n")
    assert "successfully detached" in daemon.ask("no interface lb1\n")
    assert all(features(lb, "lb1")[k] == "on" for k in kinds), features(lb, "lb1")
    assert h.ip
