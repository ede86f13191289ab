"""The diagnostic tools on the real daemon: traffic dumps read back by
tcpdump and capinfos against what the peer captured, rotation and detach, the
snapshot file, the session dump of sessions made by real clients, and the
built-in benchmark between two interfaces joined by a bridge.

    h1   198.51.100.10 on lb1 (network 1)  --.
                                              trv, ipforwarding 1
    h2   203.0.113.10  on lb2 (network 2)  --'  nginx; UDP server 1 on
         and .11                                198.51.100.100:53 -> h2 .11:53
    h3   192.0.2.10    on dt (no network): a dump ended by the detach of dt
    br   a bridge joining bm1 and bm2 (no network): the benchmark's path
"""
import collections
import os
import shutil
import struct

import pytest

from lab import read_pcap, sh, target_conf, target_status, two_networks, wait_for

VIP = "198.51.100.100"
# An address of h2 that only the target uses: an ARP entry that IP forwarding
# made for h2's own address is not the target's, and its check would not see
# the answers.
TARGET = "203.0.113.11"
SESSIONS = 3000
SHOW_SECTIONS = {6: "conf", 7: "arphash", 8: "gateway", 9: "interfaces", 11: "log",
                 12: "machash", 13: "nat", 14: "networks", 16: "parameters",
                 17: "servers", 18: "stinfo", 19: "targets", 20: "uptime", 21: "version",
                 22: "vips", 23: "vrrp", 24: "instance"}
OS_SECTIONS = {1: "uname -a", 2: "ifconfig -a", 3: "arp -an", 4: "netstat -rn",
               5: "cat /etc/sysctl.conf"}


class Scenario:
    pass


@pytest.fixture(scope="module")
def scenario(module_lab, module_daemon):
    lab, daemon = module_lab, module_daemon
    sc = Scenario()
    sc.lab, sc.daemon = lab, daemon
    server = ("server 1 {\nipaddr %s\nport 53\nprotocol udp\nportrel on\ntargets 1\n}\n"
              "commit server 1\n" % VIP)
    sc.h1, sc.h2 = two_networks(lab, daemon,
                                extra="interface bm1\ninterface bm2\ninterface dt\n"
                                "set ipforwarding 1\n"
                                "set dumprotation 1\nset bmduration 10\nset bmpsize 100\n")
    with open(daemon.conf, "a") as f:
        f.write(target_conf(1, TARGET, "port 53", "protocol udp") + server)
    br = lab.ns("br")
    for lb_if, port in (("bm1", "p1"), ("bm2", "p2")):
        lab.link(lab.balancer(), lb_if, br, port)
    sh("ip", "link", "add", "br0", "type", "bridge", ns=br)
    for port in ("p1", "p2"):
        sh("ip", "link", "set", port, "master", "br0", ns=br)
    sh("ip", "link", "set", "br0", "up", ns=br)
    sc.h3 = lab.host("h3", "dt", "192.0.2.10/24")
    sc.h2.add_addr(TARGET + "/24")
    sc.h2.nginx()
    with open(os.path.join(sc.h2.files_dir, "big"), "wb") as f:
        f.write(os.urandom(3 << 20))
    daemon.start(netns=lab.balancer())
    assert wait_for(lambda: sc.h1.reaches(sc.h2.ip), 10, 0.2)
    return sc


def silent(text):
    """A command's answer without its prompt: empty when it printed nothing."""
    return text.replace("trv#", "").strip()


def ipv4_frames(frames):
    return [f for f in frames if f[12:14] == b"\x08\x00"]


def dump_files(directory):
    return sorted(os.path.join(directory, n) for n in os.listdir(directory))


def complete(path):
    """The file ends with a whole record."""
    data = open(path, "rb").read()
    pos = 24
    while pos + 16 <= len(data):
        pos += 16 + struct.unpack("<I", data[pos + 8:pos + 12])[0]
    return pos == len(data)


def test_dump_holds_what_the_peer_saw_in_rotated_files(scenario):
    sc, lab = scenario, scenario.lab
    directory = os.path.join(lab.tmp, "dump-lb1")
    os.mkdir(directory)
    at_h1 = sc.h1.capture()
    assert silent(sc.daemon.ask("dump lb1 %s\n" % directory)) == ""
    assert "dump      lb1 %s" % directory in sc.daemon.ask("show conf\n")
    assert sc.h1.ping(sc.h2.ip, count=5).returncode == 0
    got = os.path.join(lab.tmp, "got")
    sc.h1.sh("curl", "-s", "-f", "--max-time", "20", "-o", got,
             "http://%s/files/big" % sc.h2.ip, timeout=30)
    assert os.path.getsize(got) == 3 << 20
    assert silent(sc.daemon.ask("no dump lb1 %s\n" % directory)) == ""
    peer = ipv4_frames(at_h1.stop())

    files = dump_files(directory)
    # a few MiB at one file per MiB: several files, each complete
    assert wait_for(lambda: all(complete(f) for f in dump_files(directory)), 5, 0.1)
    files = dump_files(directory)
    assert len(files) >= 3, files
    dumped = []
    for f in files:
        r = sh("tcpdump", "-nn", "-r", f, check=False)
        assert r.returncode == 0, r.stderr
        dumped += read_pcap(f)
    dumped = ipv4_frames(dumped)
    assert len(dumped) == len(peer)
    assert sum(map(len, dumped)) == sum(map(len, peer))
    # the very frames, each as often
    assert collections.Counter(dumped) == collections.Counter(peer)

    info = sh("capinfos", files[0]).stdout.decode()
    assert "Ethernet" in info and "65535" in info, info


def test_snapshot_sections_and_an_unwritable_path(scenario):
    sc, lab = scenario, scenario.lab
    path = os.path.join(lab.tmp, "snapshot")
    out = sc.daemon.ask("snapshot %s\n" % path)
    assert ("collecting OS data    ...... done.\ndumping configuration ...... done.\n"
            "collecting TRV data   ...... done.\ndumping sessiontable  ...... done.\n") in out
    text = open(path).read()
    assert text.endswith("TRV26 EOF\n")
    sections, order = {}, []
    for line in text.splitlines(keepends=True):
        if line.startswith("TRV") and line[3:5].isdigit():
            order.append(int(line[3:5]))
            sections[order[-1]] = ""
        else:
            sections[order[-1]] += line
    assert order == list(range(0, 10)) + list(range(11, 15)) + list(range(16, 27))
    for n, command in OS_SECTIONS.items():
        assert ("TRV%02d [%s]\n" % (n, command)) in text
        if shutil.which(command.split()[0]) is None:
            assert sections[n] == "", command
    assert "Linux" in sections[1]
    for n, item in SHOW_SECTIONS.items():
        assert ("TRV%02d [show %s]\n" % (n, item)) in text
    # the same text as the show commands, but for what moves on its own
    for n in (14, 16, 17, 19, 21, 24):
        expect = sc.daemon.ask("show %s\n" % SHOW_SECTIONS[n])
        assert expect.startswith(sections[n]), (SHOW_SECTIONS[n], sections[n], expect)
    conf = sc.daemon.ask("show conf\n")
    strip = lambda t: [line for line in t.splitlines() if "configuration taken" not in line]
    assert strip(conf)[:len(strip(sections[6]))] == strip(sections[6])
    assert sections[23] == sc.daemon.ask("show vrrp\n")[:len(sections[23])]

    bad = "/proc/no-such-dir/snapshot"
    assert "ERROR: cannot open %s for writing" % bad in sc.daemon.ask("snapshot %s\n" % bad)


def test_sessiondump_of_sessions_made_by_real_clients(scenario):
    sc, lab = scenario, scenario.lab
    assert wait_for(lambda: target_status(sc.daemon, 1).startswith("operational"), 30, 0.5)
    # Each datagram from its own source port makes a session (portrel). On a
    # loaded host the veth backlog drops part of a 3000-datagram burst before
    # the balancer sees it, so the client paces itself and sends a second round
    # from the same ports: a repeat refreshes a session, it never adds one.
    sc.h1.sh("python3", "-c",
             "import socket, time\n"
             "socks = []\n"
             "for i in range(%d):\n"
             "    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
             "    s.bind(('', 20000 + i))\n"
             "    socks.append(s)\n"
             "for _ in range(2):\n"
             "    for i, s in enumerate(socks):\n"
             "        s.sendto(b'x', ('%s', 53))\n"
             "        if i %% 200 == 199:\n"
             "            time.sleep(0.01)\n"
             "    time.sleep(0.3)\n" % (SESSIONS, VIP), timeout=60)

    def count():
        for line in sc.daemon.ask("show stinfo\n").splitlines():
            if "current number of sessions" in line:
                return int(line.split(":")[1])
        return -1
    assert wait_for(lambda: count() == SESSIONS, 10, 0.2), (
        count(), sc.daemon.ask("show drops\nshow arphash\nshow ifstat\n"),
        sc.h1.sh("ip", "neigh").stdout)
    path = os.path.join(lab.tmp, "sessions")
    out = sc.daemon.ask("sessiondump %s\n" % path)
    assert "dumping %d sessions to %s ...... done." % (SESSIONS, path) in out
    lines = open(path).read().splitlines()
    assert lines[:2] == ["      hash ip-address       port  srv tgt  age   stout",
                         "  -------- --------------- -----  --- --- ---- -------"]
    ports = collections.Counter(int(line.split()[2]) for line in lines[2:]
                                if line.split()[1] == sc.h1.ip)
    assert len(lines) - 2 == SESSIONS
    assert set(ports) == set(range(20000, 20000 + SESSIONS))
    assert set(ports.values()) == {1}


def test_benchmark_through_a_bridge(scenario):
    ask = scenario.daemon.ask
    assert "  no benchmark data available\n" in ask("show benchmark\n")
    assert silent(ask("benchmark bm1 bm2\n")) == ""
    assert "ERROR: benchmark alread active and running" in ask("benchmark bm1 bm2\n")
    assert wait_for(lambda: "packets received   : 0\n" not in ask("show benchmark\n"), 5, 0.2)
    running = ask("show benchmark\n")
    assert "  benchmark active and running:\n" in running
    assert "    seconds remaining  : " in running

    assert wait_for(lambda: "finished" in ask("show benchmark\n"), 15, 0.5)
    result = {k.strip(): v.strip() for k, v in (line.split(" : ") for line in
                                                ask("show benchmark\n").splitlines()
                                                if " : " in line)}
    sent, received = int(result["packets sent"]), int(result["packets received"])
    assert received > 1000 and sent >= received
    assert int(result["packets per second"]) == received // 10
    assert int(result["lost packets"]) <= int(result["window size"])

    # the same interface both ways is accepted
    assert silent(ask("benchmark bm1 bm1\n")) == ""
    assert "benchmark active and running" in ask("show benchmark\n")


def test_detach_ends_the_dump_with_a_complete_file(scenario):
    sc, lab = scenario, scenario.lab
    directory = os.path.join(lab.tmp, "dump-dt")
    os.mkdir(directory)
    assert silent(sc.daemon.ask("dump dt %s\n" % directory)) == ""
    sc.h3.arping("192.0.2.1", count=3)
    assert "successfully detached" in sc.daemon.ask("no interface dt\n")
    assert wait_for(lambda: all(complete(f) for f in dump_files(directory)), 5, 0.1)
    files = dump_files(directory)
    assert len(files) == 1
    assert sh("tcpdump", "-nn", "-r", files[0], check=False).returncode == 0
    mac = bytes.fromhex(sc.h3.mac.replace(":", ""))
    arp = [f for f in read_pcap(files[0]) if f[6:12] == mac and f[12:14] == b"\x08\x06"]
    assert len(arp) >= 3
