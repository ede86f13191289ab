"""A target on another subnet, behind a router, reached through IP-in-IP:
the balancer sends the client's datagram unchanged inside an outer header to
the target's address, the target takes it out of its tunnel device and
answers the client itself from the virtual address.

    cli   198.51.100.50 on lb interface c0 (network 1, VIP 198.51.100.10),
          default route through the balancer's 198.51.100.1
    r     203.0.113.254 on lb interface r0 (network 2: real 203.0.113.2,
          virt 203.0.113.1) and 192.0.2.1 towards far; forwards, and sends
          the answers to the client through 203.0.113.1
    far   192.0.2.10, default route through r; the VIP on its loopback, an
          IP-in-IP device, nginx

The kernel's `ipip` device decapsulates where the kernel has it; a kernel
built without it gets the same from a small decapsulator: a raw socket for
protocol 4 (which sees the outer datagram once the kernel put its fragments
together) that hands the inner datagram to a TUN device, where it arrives as
it would from the kernel's own device."""
import hashlib
import os
import sys

import pytest
from scapy.all import ICMP, IP, TCP, Ether, Raw
from scapy.layers.inet import IPerror, TCPerror

from lab import Host, drops, network_conf, sh, target_conf, target_status, wait_for

VIP = "198.51.100.10"
CLIENT = "198.51.100.50"
FAR = "192.0.2.10"
TUNNEL = "trvip"

DECAPSULATOR = r"""
import fcntl, os, socket, struct, sys
tun = os.open("/dev/net/tun", os.O_RDWR)
fcntl.ioctl(tun, 0x400454ca, struct.pack("16sH", sys.argv[1].encode(), 0x0001 | 0x1000))
raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, 4)
print("ready", flush=True)
while True:
    outer = raw.recv(65535)
    os.write(tun, outer[(outer[0] & 15) * 4:])
"""


def tunnel_device(lab, host):
    """The target's IP-in-IP device: the kernel's, or the decapsulator."""
    made = host.sh("ip", "link", "add", TUNNEL, "type", "ipip", "local", host.ip, "remote",
                   "any", check=False)
    if made.returncode != 0:
        script = os.path.join(lab.tmp, "decapsulate.py")
        with open(script, "w") as f:
            f.write(DECAPSULATOR)
        log = script + ".log"
        with open(log, "w") as out:
            lab.spawn(host.ns, sys.executable, "-u", script, TUNNEL, stdout=out)
        assert wait_for(lambda: "ready" in open(log).read(), 10, 0.1), "no decapsulator"
    host.sh("ip", "link", "set", TUNNEL, "up")
    # The client's datagrams come out of the tunnel but are answered through
    # eth0: the reverse path check would drop them.
    for scope in ("all", "default", TUNNEL, "eth0"):
        host.sysctl("net.ipv4.conf.%s.rp_filter=0" % scope)


def farm(lab, daemon, target_lines=("ipip on", "ping 1,3", "tcpopen 80,1,3", "agent 4000,1,3")):
    client = lab.host("cli", "c0", CLIENT + "/24", gateway="198.51.100.1")
    r = lab.ns("r")
    lab.link(lab.balancer(), "r0", r, "eth0")
    lab.addr(r, "eth0", "203.0.113.254/24")
    sh("sysctl", "-q", "-w", "net.ipv4.ip_forward=1", ns=r)
    sh("ip", "route", "add", "198.51.100.0/24", "via", "203.0.113.1", ns=r)
    fns = lab.ns("far")
    lab.link(r, "eth1", fns, "eth0")
    lab.addr(r, "eth1", "192.0.2.1/24")
    lab.addr(fns, "eth0", FAR + "/24")
    sh("ip", "route", "add", "default", "via", "192.0.2.1", ns=fns)
    far = Host(lab, "far", fns, FAR)
    # The VIP is the target's own, but only the balancer answers ARP for it.
    far.sh("ip", "addr", "add", VIP + "/32", "dev", "lo")
    far.sysctl("net.ipv4.conf.all.arp_ignore=1")
    far.sysctl("net.ipv4.conf.all.arp_announce=2")
    tunnel_device(lab, far)
    far.nginx()
    far.agent(4000, 5)
    daemon.write_conf(
        "interface c0\ninterface r0\nset ipforwarding 1\n" +
        network_conf(1, "198.51.100.0/24", ["c0"], real="198.51.100.2", virt="198.51.100.1") +
        network_conf(2, "203.0.113.0/24", ["r0"], real="203.0.113.2", virt="203.0.113.1") +
        "route 192.0.2.0 255.255.255.0 203.0.113.254\n" +
        target_conf(1, FAR, "port 80", *target_lines) +
        "server 1 {\nipaddr %s\nport 80\nprotocol tcp\ntargets 1\n}\ncommit server 1\n" % VIP)
    daemon.start(netns=lab.balancer())
    return client, far


def exchange(host, packet, proto, want, timeout=3):
    """Sends the datagram `packet` (scapy text) from `host` through a raw
    socket and returns the first datagram of protocol `proto` that the host
    receives for which `want` (text over `a`, a scapy IP) holds; None when
    none comes within `timeout` seconds."""
    r = host.sh(sys.executable, "-c",
                "import select, socket, time\n"
                "from scapy.all import *\n"
                "rx = socket.socket(socket.AF_INET, socket.SOCK_RAW, %d)\n"
                "tx = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)\n"
                "p = IP(bytes(%s))\n"
                "tx.sendto(bytes(p), (p.dst, 0))\n"
                "end = time.time() + %d\n"
                "while time.time() < end:\n"
                "    if not select.select([rx], [], [], 0.1)[0]:\n"
                "        continue\n"
                "    a = IP(rx.recv(65535))\n"
                "    if %s:\n"
                "        print(bytes(a).hex())\n"
                "        break\n" % (proto, packet, timeout, want),
                check=False, timeout=timeout + 30)
    out = r.stdout.decode().strip()
    return IP(bytes.fromhex(out)) if out else None


def test_target_behind_a_router(lab, daemon):
    client, far = farm(lab, daemon)
    # ping, TCP open and the agent reach the target through the router
    assert wait_for(lambda: target_status(daemon, 1) ==
                    "operational (arp:up,ping:up,tcpopen:up,agent:5)", 20, 0.5), \
        daemon.ask("show target 1\n")
    assert "ipip      enabled" in daemon.ask("show target 1\n")
    at_far = far.capture("ip proto 4")

    assert client.curl("http://%s/" % VIP) == "far\n", daemon.ask("show drops\n")
    with open(os.path.join(far.files_dir, "big"), "wb") as f:
        f.write(os.urandom(3 << 20))
    got = os.path.join(lab.tmp, "got")
    r = client.sh("curl", "-s", "-f", "--max-time", "20", "-o", got,
                  "http://%s/files/big" % VIP, check=False, timeout=30)
    assert r.returncode == 0, (r.returncode, daemon.ask("show drops\n"))
    digest = lambda path: hashlib.sha256(open(path, "rb").read()).hexdigest()
    assert digest(got) == digest(os.path.join(far.files_dir, "big"))

    # The client's datagrams arrived whole inside the outer header, from the
    # balancer's (virtual) address on the router's network, one router hop
    # after leaving with TTL 64.
    frames = [Ether(f) for f in at_far.stop()]
    assert frames
    outer = frames[0][IP]
    assert (outer.src, outer.dst, outer.proto, outer.ttl) == ("203.0.113.1", FAR, 4, 63)
    inner = IP(bytes(outer.payload))
    assert (inner.src, inner.dst, inner[TCP].dport) == (CLIENT, VIP, 80)
    assert inner.flags.DF and outer.flags.DF


def test_too_big_for_the_tunnel(lab, daemon):
    client, far = farm(lab, daemon)
    assert wait_for(lambda: target_status(daemon, 1).startswith("operational"), 20, 0.5)
    # 1500 bytes fit the client's link but not the tunnel's 1480 bytes.
    payload = "Raw(b'x' * 1460)"
    a = exchange(client, "IP(dst=%r, flags='DF')/TCP(sport=40001, dport=80, flags='S')/%s"
                 % (VIP, payload), 1, "ICMP in a and a[ICMP].type == 3")
    assert a is not None, daemon.ask("show drops\n")
    assert (a[ICMP].type, a[ICMP].code, a[ICMP].nexthopmtu) == (3, 4, 1480)
    assert (a.src, a[IPerror].src, a[IPerror].dst, a[TCPerror].sport) == (VIP, CLIENT, VIP, 40001)
    assert drops(daemon).get("too big for the tunnel, DF set: ICMP sent") == 1

    # Without DF it goes in fragments, which the target puts together: its
    # stack answers the stray segment with a reset, straight to the client.
    a = exchange(client, "IP(dst=%r, flags=0)/TCP(sport=40002, dport=80, flags='A', seq=1, ack=1)/%s"
                 % (VIP, payload), 6, "TCP in a and a[TCP].dport == 40002")
    assert a is not None and a[TCP].flags.R, daemon.ask("show drops\n")
    assert a.src == VIP
