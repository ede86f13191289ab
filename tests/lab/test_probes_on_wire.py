"""Every frame the balancer builds, captured on a real host: the health
probes of a target and of the gateway, the TCP-open handshake answers, ARP
requests, replies and announcements, and the echo reply to the host's ping.
One scenario runs with every check configured; the tests read its capture.

Checksums are recomputed here from the captured bytes, independently of
both the balancer and the capture tools."""
import struct

import pytest
from scapy.all import ARP, ICMP, IP, TCP, UDP, Ether

from lab import network_conf, own_mac, target_conf, target_status, wait_for

REAL, VIRT, VIP = "198.51.100.2", "198.51.100.1", "198.51.100.100"
TARGET_IP, GATEWAY_IP = "198.51.100.10", "198.51.100.20"
AGENT_PORT = 7000
PING_DATA = bytes.fromhex("62a9144236f40300") + bytes(range(0x08, 0x38))


class Wire:
    """The frames captured on h1 while every probe ran a few times."""

    def __init__(self, frames, host_mac, daemon):
        self.raw = frames
        self.frames = [Ether(f) for f in frames]
        self.host_mac = host_mac
        self.daemon = daemon

    def of_balancer(self):
        return [(r, p) for r, p in zip(self.raw, self.frames) if p.src.startswith("06:00:")]

    def of_host(self):
        return [p for p in self.frames if p.src == self.host_mac]


@pytest.fixture(scope="module")
def wire(module_lab, module_daemon):
    lab, daemon = module_lab, module_daemon
    h1 = lab.host("h1", "lb1", TARGET_IP + "/24", gateway=VIRT)
    h1.add_addr(GATEWAY_IP + "/24")
    h1.nginx()
    h1.agent(AGENT_PORT, 42)
    cap = h1.capture()
    daemon.write_conf(
        "interface lb1\n" +
        network_conf(1, "198.51.100.0/24", ["lb1"], real=REAL, virt=VIRT) +
        "vip %s\n" % VIP +
        target_conf(1, TARGET_IP, "ping 1,3", "agent %d,1,3" % AGENT_PORT, "tcpopen 80,1,3") +
        "gateway {\nipaddr %s\nping 1,3\narp 1,3\n}\n" % GATEWAY_IP)
    daemon.start(netns=lab.balancer())
    h1.arping(VIP, count=1)
    assert h1.ping(VIP, size=1000).returncode == 0

    assert wait_for(lambda: target_status(daemon, 1) ==
                    "operational (arp:up,ping:up,tcpopen:up,agent:42)", 10, 0.2)
    assert wait_for(lambda: "total status: operational" in daemon.ask("show gateway\n"), 10, 0.2)

    def syns():
        return sum(1 for f in cap.frames() if TCP in Ether(f) and Ether(f)[TCP].flags == "S")
    # a few rounds of every probe, so that counters can be seen advancing
    assert wait_for(lambda: syns() >= 3, 10, 0.2)
    return Wire(cap.stop(), h1.mac, daemon)


def inet_sum(data):
    """The ones' complement sum of the 16-bit words; 0xffff over a block that
    includes a correct checksum."""
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return s


def test_checksums_of_every_ip_frame(wire):
    kinds = set()
    for raw, p in wire.of_balancer():
        if IP not in p:
            continue
        ihl = (raw[14] & 0x0f) * 4
        total = struct.unpack("!H", raw[16:18])[0]
        assert total == len(raw) - 14, p.summary()
        assert inet_sum(raw[14:14 + ihl]) == 0xffff, p.summary()
        l4 = raw[14 + ihl:]
        proto = raw[23]
        if proto == 1:
            assert inet_sum(l4) == 0xffff, p.summary()
            kinds.add("icmp %d" % l4[0])
        elif proto == 6:
            pseudo = raw[26:34] + struct.pack("!BBH", 0, 6, len(l4))
            assert inet_sum(pseudo + l4) == 0xffff, p.summary()
            kinds.add("tcp %s" % p[TCP].flags)
        elif proto == 17:
            assert l4[6:8] == b"\0\0", p.summary()  # the agent query carries none
            kinds.add("udp")
    assert kinds == {"icmp 8", "icmp 0", "udp", "tcp S", "tcp A", "tcp FA"}


# A target's sequence starts at 1 when its check is configured; the
# gateway's is never reset and starts at 0.
@pytest.mark.parametrize("identifier,dst,first_seq", [(1, TARGET_IP, 1), (9999, GATEWAY_IP, 0)],
                         ids=["target", "gateway"])
def test_ping_probe(wire, identifier, dst, first_seq):
    probes = [(r, p) for r, p in wire.of_balancer()
              if ICMP in p and p[ICMP].type == 8 and p[IP].dst == dst]
    assert len(probes) >= 3
    for raw, p in probes:
        assert len(raw) == 98
        assert (p.src, p.dst) == (own_mac(REAL), wire.host_mac)
        ip = p[IP]
        assert (ip.ihl, ip.tos, ip.len, ip.id, int(ip.flags), ip.frag, ip.ttl, ip.src) == \
            (5, 0, 84, 0, 2, 0, 64, REAL)
        assert (p[ICMP].code, p[ICMP].id) == (0, identifier)
        assert raw[42:] == PING_DATA
    assert [p[ICMP].seq for _, p in probes] == list(range(first_seq, first_seq + len(probes)))


def test_agent_query(wire):
    queries = [(r, p) for r, p in wire.of_balancer() if UDP in p]
    assert len(queries) >= 3
    for raw, p in queries:
        assert len(raw) == 44
        assert (p.src, p.dst) == (own_mac(REAL), wire.host_mac)
        ip = p[IP]
        assert (ip.tos, ip.len, ip.id, int(ip.flags), ip.ttl, ip.src, ip.dst) == \
            (0, 30, 0x358A, 2, 64, REAL, TARGET_IP)
        udp = p[UDP]
        assert (udp.sport, udp.dport, udp.len, udp.chksum) == (30001, AGENT_PORT, 10, 0)
        assert raw[42:44] == b"\x00\x01"


def test_tcp_open_handshake(wire):
    own = [(r, p) for r, p in wire.of_balancer() if TCP in p]
    host = [p for p in wire.of_host() if TCP in p and p[TCP].sport == 80]
    syns = [(r, p) for r, p in own if p[TCP].flags == "S"]
    assert len(syns) >= 3
    # every segment takes the next IP identification; each SYN the next port
    assert [p[IP].id for _, p in own] == list(range(len(own)))
    assert [p[TCP].sport for _, p in syns] == list(range(30000, 30000 + len(syns)))
    for raw, p in syns:
        ip, tcp = p[IP], p[TCP]
        assert len(raw) == 74
        assert (p.src, p.dst) == (own_mac(REAL), wire.host_mac)
        assert (ip.tos, ip.len, int(ip.flags), ip.ttl, ip.src, ip.dst) == \
            (0x10, 60, 2, 64, REAL, TARGET_IP)
        assert (tcp.dport, tcp.seq, tcp.ack, tcp.dataofs, tcp.window, tcp.urgptr) == \
            (80, 65536, 0, 10, 5840, 0)
        tsval = raw[62:66]
        assert raw[54:] == bytes.fromhex("020405b4" "0402" "080a") + tsval + \
            bytes.fromhex("00000000" "01" "030300")

    # the first exchange in full: the host's SYN+ACK is acknowledged and the
    # connection closed at once; the host's FIN is acknowledged
    port = syns[0][1][TCP].sport
    synack = next(p for p in host if p[TCP].dport == port and p[TCP].flags == "SA")
    fin = next(p for p in host if p[TCP].dport == port and "F" in p[TCP].flags)
    answers = [(r, p) for r, p in own if p[TCP].sport == port and p[TCP].flags != "S"]
    host_ts = dict(synack[TCP].options)["Timestamp"][0]
    fin_ts = dict(fin[TCP].options)["Timestamp"][0]
    expected = [("A", 65537, synack[TCP].seq + 1, host_ts),
                ("FA", 65537, synack[TCP].seq + 1, host_ts),
                ("A", 65538, fin[TCP].seq + 1, fin_ts)]
    assert [(str(p[TCP].flags), p[TCP].seq, p[TCP].ack, struct.unpack("!I", r[62:66])[0])
            for r, p in answers] == expected
    syn_tsval = struct.unpack("!I", syns[0][0][62:66])[0]
    for raw, p in answers:
        ip, tcp = p[IP], p[TCP]
        assert len(raw) == 66
        assert (p.src, p.dst) == (own_mac(REAL), wire.host_mac)
        assert (ip.tos, ip.len, int(ip.flags), ip.ttl, ip.src, ip.dst) == \
            (0, 52, 2, 64, REAL, TARGET_IP)
        assert (tcp.dport, tcp.dataofs, tcp.window, tcp.urgptr) == (80, 8, 1460, 0)
        assert raw[54:58] == bytes.fromhex("0101080a")
        # the balancer's clock in seconds since its start
        assert syn_tsval <= struct.unpack("!I", raw[58:62])[0] <= syn_tsval + 2


def arp_fields(p):
    a = p[ARP]
    return (a.hwtype, a.ptype, a.hwlen, a.plen, a.op, a.hwsrc, a.psrc, a.hwdst, a.pdst)


def test_arp_frames(wire):
    arp = [(r, p) for r, p in wire.of_balancer() if ARP in p]
    requests = {arp_fields(p) for r, p in arp if len(r) == 42 and p.dst == "ff:ff:ff:ff:ff:ff"}
    zero = "00:00:00:00:00:00"
    # the target and the gateway are resolved from the real address
    for addr in (TARGET_IP, GATEWAY_IP):
        assert (1, 0x800, 6, 4, 1, own_mac(REAL), REAL, zero, addr) in requests
    # each own address is announced when it comes into service
    for addr in (REAL, VIRT, VIP):
        assert (1, 0x800, 6, 4, 1, own_mac(addr), addr, zero, addr) in requests
    assert all(p.src == p[ARP].hwsrc for _, p in arp)

    # answers to arping and to the host's own requests
    replies = [(r, p) for r, p in arp if p[ARP].op == 2]
    assert VIP in {p[ARP].psrc for _, p in replies}
    for raw, p in replies:
        a = p[ARP]
        assert len(raw) == 56
        assert p.dst == wire.host_mac
        assert a.psrc in (REAL, VIRT, VIP) and a.pdst in (TARGET_IP, GATEWAY_IP)
        assert arp_fields(p) == (1, 0x800, 6, 4, 2, own_mac(a.psrc), a.psrc, wire.host_mac,
                                 a.pdst)


def test_echo_reply_mirrors_the_request(wire):
    request = next(bytes(p) for p in wire.of_host()
                   if ICMP in p and p[ICMP].type == 8 and p[IP].dst == VIP)
    reply = next(r for r, p in wire.of_balancer()
                 if ICMP in p and p[ICMP].type == 0 and p[IP].src == VIP)
    assert len(request) == len(reply) == 14 + 1028
    assert reply[0:6] == request[6:12] and reply[6:12] == request[0:6]
    assert reply[26:30] == request[30:34] and reply[30:34] == request[26:30]
    assert reply[34] == 0
    # nothing else changes but the two checksums
    changed = {i for i in range(len(reply)) if reply[i] != request[i]}
    assert changed <= set(range(0, 12)) | {24, 25} | set(range(26, 34)) | {34, 36, 37}
