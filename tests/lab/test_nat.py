"""Dynamic NAT through the real daemon: hosts of an inside network reach an
outside host through the NAT address (the outside network's virtual
address), each inside address and port with an outside port of its own from
20000 up, and the answers find their way back.

    in    10.0.0.50 and 10.0.0.51 on lb interface i0 (network 1, nat inside,
          default route through its virtual address 10.0.0.1)
    out   203.0.113.50 on lb interface o0 (network 2, nat outside, virtual
          address 203.0.113.1: the NAT address); nginx and a UDP echo that
          answers with the address and port it saw
"""
import hashlib
import os

from lab import drops, wait_for
from scapy.all import IP, TCP, Ether

NAT_ADDRESS = "203.0.113.1"
INSIDE = ["10.0.0.50", "10.0.0.51"]
OUTSIDE = "203.0.113.50"

ECHO = ("import socket\n"
        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "s.bind(('', 5353))\n"
        "while True:\n"
        "    data, peer = s.recvfrom(2048)\n"
        "    s.sendto(('%s:%d' % peer).encode(), peer)\n")


def network(number, addr, real, virt, nat, interface):
    return ("network %d {\naddr %s\nmask 255.255.255.0\nreal %s\nvirt %s\nnat %s\n"
            "interface %s\n}\ncommit network %d\n" % (number, addr, real, virt, nat, interface,
                                                      number))


def nat_lab(lab, daemon, extra=""):
    inside = lab.host("in", "i0", INSIDE[0] + "/24", gateway="10.0.0.1")
    inside.add_addr(INSIDE[1] + "/24")
    outside = lab.host("out", "o0", OUTSIDE + "/24")
    outside.nginx()
    lab.spawn(outside.ns, "python3", "-c", ECHO)
    daemon.write_conf("interface i0\ninterface o0\n" + extra +
                      network(1, "10.0.0.0", "10.0.0.2", "10.0.0.1", "inside", "i0") +
                      network(2, "203.0.113.0", "203.0.113.2", NAT_ADDRESS, "outside", "o0"))
    daemon.start(netns=lab.balancer())
    return inside, outside


def udp_exchange(host, src, sport, timeout=3):
    """One datagram from src:sport to the outside echo; what it answered."""
    r = host.sh("python3", "-c",
                "import socket\n"
                "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                "s.bind((%r, %d))\n"
                "s.settimeout(%d)\n"
                "s.sendto(b'hello', (%r, 5353))\n"
                "print(s.recvfrom(2048)[0].decode())\n" % (src, sport, timeout, OUTSIDE),
                check=False, timeout=timeout + 10)
    return r.stdout.decode().strip() if r.returncode == 0 else None


def nat_rows(daemon, protocol):
    """(inside address, inside port, outside port) of `show nat` for TCP or UDP."""
    rows, current = [], None
    for line in daemon.ask("show nat\n").splitlines():
        words = line.split()
        if words and words[0] in ("TCP:", "UDP:"):
            current = words[0][:-1]
        elif current == protocol and len(words) == 4 and words[1].isdigit():
            rows.append((words[0], int(words[1]), int(words[2])))
    return rows


def test_inside_hosts_reach_the_outside_through_the_nat_address(lab, daemon):
    inside, outside = nat_lab(lab, daemon)
    at_outside = outside.capture()
    for src in INSIDE:
        r = inside.sh("curl", "-s", "-f", "--max-time", "5", "--interface", src,
                      "http://%s/" % OUTSIDE, check=False, timeout=15)
        assert r.stdout == b"out\n", (src, r.stderr, daemon.ask("show drops\n"))
    # The outside host saw only the NAT address, each connection on its own
    # outside port from 20000 up.
    assert wait_for(lambda: len([p for p in map(Ether, at_outside.frames())
                                 if TCP in p and p[TCP].flags.S and not p[TCP].flags.A]) >= 2,
                    5, 0.2)
    syns = [p for p in map(Ether, at_outside.frames())
            if TCP in p and p[TCP].flags.S and not p[TCP].flags.A]
    assert {p[IP].src for p in syns} == {NAT_ADDRESS}
    ports = [p[TCP].sport for p in syns]
    assert len(set(ports)) == len(ports) and min(ports) >= 20000, ports
    assert {row[0] for row in nat_rows(daemon, "TCP")} == set(INSIDE)

    # A file of several megabytes arrives unchanged.
    with open(os.path.join(outside.files_dir, "big"), "wb") as f:
        f.write(os.urandom(4 << 20))
    got = os.path.join(lab.tmp, "got")
    inside.sh("curl", "-s", "-f", "--max-time", "20", "-o", got,
              "http://%s/files/big" % OUTSIDE, timeout=30)
    digest = lambda path: hashlib.sha256(open(path, "rb").read()).hexdigest()
    assert digest(got) == digest(os.path.join(outside.files_dir, "big"))


def test_udp_through_nat_and_an_idle_entry_expires(lab, daemon):
    inside, outside = nat_lab(lab, daemon, extra="set nattimeout 10\n")
    # The echo may still be starting: the first exchange is tried again.
    first = []
    assert wait_for(lambda: first.append(udp_exchange(inside, INSIDE[0], 5000, 1)) or first[-1],
                    15, 0.5)
    seen = [first[-1], udp_exchange(inside, INSIDE[1], 5000)]
    assert all(s and s.startswith(NAT_ADDRESS + ":") for s in seen), seen
    ports = {int(s.split(":")[1]) for s in seen}
    assert len(ports) == 2 and min(ports) >= 20000, seen
    assert sorted((a, p) for a, p, _ in nat_rows(daemon, "UDP")) == [(a, 5000) for a in INSIDE]

    # Idle past nattimeout, the scan takes both entries away...
    assert wait_for(lambda: nat_rows(daemon, "UDP") == [], 40, 1), daemon.ask("show nat\n")
    # ...and a late answer to one of their ports reaches nobody.
    before = drops(daemon).get("NAT: no translation for the outside port", 0)
    at_inside = inside.capture("udp")
    outside.sh("python3", "-c",
               "import socket\n"
               "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
               "s.sendto(b'late', (%r, %d))\n" % (NAT_ADDRESS, min(ports)), check=False)
    assert wait_for(lambda: drops(daemon).get("NAT: no translation for the outside port", 0) >
                    before, 5, 0.2)
    assert at_inside.stop() == []


def test_tnat_publishes_an_inside_host_both_ways(lab, daemon):
    inside, outside = nat_lab(lab, daemon)
    inside.nginx()
    at_outside = outside.capture()
    # Made while the daemon runs: the public address is announced at once.
    assert "ERROR" not in daemon.ask("tnat %s 203.0.113.5 tcp any\n" % INSIDE[0])
    assert wait_for(lambda: any(p.haslayer("ARP") and p["ARP"].psrc == "203.0.113.5" and
                                p["ARP"].pdst == "203.0.113.5"
                                for p in map(Ether, at_outside.frames())), 5, 0.2)
    assert outside.arping("203.0.113.5")

    # An outside client reaches the inside server at the public address...
    assert outside.curl("http://203.0.113.5/") == "in\n"
    # ...and the inside host's own connections leave from it, not from the
    # NAT address, with their ports unchanged.
    r = inside.sh("curl", "-s", "-f", "--max-time", "5", "--interface", INSIDE[0],
                  "--local-port", "41000", "http://%s/" % OUTSIDE, check=False, timeout=15)
    assert r.stdout == b"out\n"
    syns = [p for p in map(Ether, at_outside.frames())
            if TCP in p and p[TCP].flags.S and not p[TCP].flags.A and p[TCP].dport == 80
            and p[IP].dst == OUTSIDE]
    assert {(p[IP].src, p[TCP].sport) for p in syns} == {("203.0.113.5", 41000)}

    # The per-port form translates only what goes to that remote port; the
    # rest of that host goes through dynamic NAT.
    daemon.ask("tnat %s 203.0.113.6 tcp 80\n" % INSIDE[1])
    r = inside.sh("curl", "-s", "-f", "--max-time", "5", "--interface", INSIDE[1],
                  "http://%s/" % OUTSIDE, check=False, timeout=15)
    assert r.stdout == b"out\n"
    assert udp_exchange(inside, INSIDE[1], 5001).startswith(NAT_ADDRESS + ":")
    syns = [p for p in map(Ether, at_outside.frames())
            if TCP in p and p[TCP].flags.S and not p[TCP].flags.A and p[TCP].dport == 80
            and p[IP].dst == OUTSIDE]
    assert "203.0.113.6" in {p[IP].src for p in syns}

    # `no tnat ... any` removes the entry made with "any".
    daemon.ask("no tnat %s 203.0.113.5 tcp any\n" % INSIDE[0])
    assert "203.0.113.5" not in daemon.ask("show conf\n")
    assert outside.curl("http://203.0.113.5/", timeout=2) is None
