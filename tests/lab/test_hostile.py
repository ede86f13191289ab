"""What a neighbour that answers late, a careless or hostile sender on the
same segment, and fragmented datagrams do to the balancer:

- a next hop that misses its first ARP request is asked again and reached
  once it answers;
- frames sent to the balancer's own MAC that it cannot take (a broken IPv4
  header, a VLAN tag) are dropped and counted, never switched to the other
  ports;
- a frame whose sender left its checksum to the receiver gets it completed;
- every fragment of a datagram reaches the target of its first fragment, so
  the target's stack puts the datagram together again;
- a flood of made-up source MACs fills the MAC table only up to its bound:
  memory stops growing, `show machash` stays short and quick, and traffic
  through a virtual server goes on."""
import struct
import time

from farm import CLIENT, CLIENT_REAL, CLIENT_VIRT, VIP, Farm
from lab import NET2, drops, own_mac, rss_kib, two_networks, wait_for


def send_raw(host, frames_expr, count=1):
    """Sends the frames a Python expression gives (a list of bytes) from the
    host's eth0, `count` times over, through a packet socket."""
    host.sh("python3", "-c",
            "import socket, struct\n"
            "s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)\n"
            "s.bind(('eth0', 0))\n"
            "frames = %s\n"
            "for _ in range(%d):\n"
            "    for f in frames:\n"
            "        s.send(f)\n" % (frames_expr, count), timeout=120)


def mac_bytes(mac):
    return bytes(int(b, 16) for b in mac.split(":"))


def ipv4_header(src, dst, proto=17, payload_len=8, ihl=5, total=None):
    words = [0x45 & 0xf0 | ihl, 0, total if total is not None else 20 + payload_len, 0x1234, 0,
             64, proto, 0]
    head = struct.pack("!BBHHHBBH", *words) + bytes(map(int, src.split("."))) + \
        bytes(map(int, dst.split(".")))
    s = sum(struct.unpack("!10H", head))
    s = (s & 0xffff) + (s >> 16)
    s = (s & 0xffff) + (s >> 16)
    return head[:10] + struct.pack("!H", ~s & 0xffff) + head[12:]


def test_a_neighbour_that_answers_late_is_reached(lab, daemon):
    h1, h2 = two_networks(lab, daemon, "set ipforwarding 1\n")
    # h2 has no address yet: it cannot answer the first ARP requests
    h2.sh("ip", "addr", "flush", "dev", "eth0")
    daemon.start(netns=lab.balancer())
    assert h1.ping("203.0.113.10", count=5, wait=1).returncode != 0
    h2.add_addr("203.0.113.10/24")
    h2.sh("ip", "route", "add", "default", "via", NET2["virt"])
    assert wait_for(lambda: h1.reaches("203.0.113.10"), 10, 0.2), daemon.ask("show arphash\n")
    assert drops(daemon).get("next hop not resolved", 0) >= 1


def test_frames_to_an_own_mac_are_never_switched(lab, daemon):
    farm = Farm(lab, ntargets=2)
    farm.start(daemon, ["ipaddr " + VIP, "port 80", "targets 1,2"])
    at_targets = [h.capture("ether", "src", farm.client.mac) for h in farm.targets]
    own = own_mac(CLIENT_VIRT)
    head = "bytes.fromhex('%s') + bytes.fromhex('%s')" % (
        mac_bytes(own).hex(), mac_bytes(farm.client.mac).hex())
    marker = b"hostile-frame-marker".hex()
    frames = {
        "header length below 5": ipv4_header(CLIENT, "203.0.113.11", ihl=4),
        "total length below the header": ipv4_header(CLIENT, "203.0.113.11", total=12),
    }
    exprs = ["%s + b'\\x08\\x00' + bytes.fromhex('%s') + bytes.fromhex('%s')" %
             (head, h.hex(), marker) for h in frames.values()]
    # a VLAN-tagged, otherwise sound IPv4 frame
    exprs.append("%s + b'\\x81\\x00\\x00\\x05\\x08\\x00' + bytes.fromhex('%s') + "
                 "bytes.fromhex('%s')" % (head, ipv4_header(CLIENT, "203.0.113.11").hex(),
                                         marker))
    before = drops(daemon)
    send_raw(farm.client, "[%s]" % ", ".join(exprs), count=5)
    after = {}
    assert wait_for(lambda: after.update(drops(daemon)) or
                    after.get("malformed IPv4 header", 0) -
                    before.get("malformed IPv4 header", 0) >= 10 and
                    after.get("VLAN-tagged", 0) -
                    before.get("VLAN-tagged", 0) >= 5, 5), after
    time.sleep(0.5)
    for cap in at_targets:
        assert not [f for f in cap.stop() if bytes.fromhex(marker) in f]
    # the farm works on
    assert farm.get() in ("t1", "t2")


def test_fragments_of_a_datagram_reach_one_target(lab, daemon):
    farm = Farm(lab, ntargets=2, nginx=False)
    port, size, count = 5000, 3000, 20
    receiver = (
        "import socket, sys\n"
        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "s.bind(('', %d))\n"
        "n = 0\n"
        "while True:\n"
        "    d = s.recv(65536)\n"
        "    if len(d) == %d:\n"
        "        n += 1\n"
        "        open(sys.argv[1] + '.new', 'w').write(str(n))\n"
        "        __import__('os').replace(sys.argv[1] + '.new', sys.argv[1])\n" % (port, size))
    counts = []
    for h in farm.targets:
        path = "%s/received-%s" % (lab.tmp, h.name)
        counts.append(path)
        lab.spawn(h.ns, "python3", "-c", receiver, path)
    farm.start(daemon, ["ipaddr " + VIP, "port %d" % port, "protocol udp", "targets 1,2",
                        "portrel on"],
               target_lines=("port %d" % port, "ping 1,3"))
    # Each datagram from a port of its own, so that round robin alternates;
    # the client's stack cuts each into three fragments. The data where a
    # later fragment's ports would be never reads as the server's port.
    farm.client.sh("python3", "-c",
                   "import socket\n"
                   "for i in range(%d):\n"
                   "    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                   "    s.setsockopt(socket.IPPROTO_IP, 10, 0)  # IP_MTU_DISCOVER: IP_PMTUDISC_DONT\n"
                   "    s.bind(('', 41000 + i))\n"
                   "    s.sendto(bytes((j * 7 + 1) %% 251 for j in range(%d)), (%r, %d))\n" %
                   (count, size, VIP, port))

    def received():
        total = []
        for path in counts:
            try:
                total.append(int(open(path).read()))
            except (OSError, ValueError):
                total.append(0)
        return total

    assert wait_for(lambda: sum(received()) == count, 10), received()
    assert min(received()) > 0, received()


def test_a_flood_of_made_up_source_macs_is_bounded(lab, daemon):
    farm = Farm(lab, ntargets=1)
    farm.start(daemon, ["ipaddr " + VIP, "port 80", "targets 1"])
    own = own_mac(CLIENT_REAL)

    def flood(first, count):
        # Frames to an own MAC are dropped right after the source is learned.
        send_raw(farm.client,
                 "[bytes.fromhex('%s') + bytes([2, (i >> 24) & 255, (i >> 16) & 255, "
                 "(i >> 8) & 255, i & 255, 1]) + b'\\x88\\xb5' + bytes(46) "
                 "for i in range(%d, %d)]" % (mac_bytes(own).hex(), first, first + count))

    def listing():
        start = time.monotonic()
        text = daemon.ask("show machash\n")
        return text.splitlines(), time.monotonic() - start

    flood(0, 150000)
    lines, _ = listing()
    assert any(line.endswith("evicted to make room") for line in lines), lines[-3:]
    rss_full = rss_kib(daemon.pid())
    flood(1 << 20, 150000)
    rss_after = rss_kib(daemon.pid())
    lines, took = listing()
    # the table was full after the first flood: the second costs no memory
    assert rss_after - rss_full < 3 * 1024, (rss_full, rss_after)
    assert len(lines) <= 2 + 1000 + 3, len(lines)
    assert any(line.endswith("more not shown") for line in lines), lines[-3:]
    assert took < 1.0, took
    assert farm.get() == "t1"


def test_checksums_left_to_the_receiver_are_completed(lab, daemon):
    farm = Farm(lab, ntargets=1)
    farm.start(daemon, ["ipaddr " + VIP, "port 80", "targets 1"])
    # Transmit checksum offload on at both hosts (segmentation stays off):
    # their frames reach the balancer with the transport checksum unfinished.
    for h in [farm.client] + farm.targets:
        h.sh("ethtool", "-K", "eth0", "tx", "on")
    assert farm.get() == "t1"
    assert farm.client.curl("http://%s/" % VIP) == "t1\n"
