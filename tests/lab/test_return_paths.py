"""The ways answers come back from the targets, and where sessions go when a
target can no longer take them, with curl on the client and nginx on the
targets (each answering with its own name).

- Direct server return: the targets hold the VIP on their loopback and
  answer the client from it themselves. In the farm they sit on another
  network than the client, so their answers still cross the balancer, but
  only its IP forwarding: they come from the VIP, not from a target address,
  so the return path has nothing to translate.
- Address-only return: a server on two related ports (21 and 20) whose target
  is registered by address translates the target's answers from those two
  ports and lets anything else the target sends pass as it is.
- An any-port server on the same address as a port-80 server takes port 80
  too, as far as its protocol lets it.
- A target whose nginx stops loses new sessions and its clients at their
  next frame, to the others or, with `failover backup`, to the backup; a
  soft-disabled target keeps what it has; `maxsessions` caps new sessions.

The daemon evaluates targets on every even second of its first minute and on
every lookup, so a stopped nginx shows as soon as the TCP-open timeout (3 s)
has passed."""
import pytest
from scapy.all import IP, TCP, UDP, Ether

from farm import CLIENT, TARGET_VIRT, VIP, Farm, session_rows
from lab import own_mac, target_status, wait_for

HTTP = "http://%s:%d/"


def target_counter(daemon, number, name):
    """A counter of `show target` (psent, prcvd, sessions, ...)."""
    for line in daemon.ask("show target %d\n" % number).splitlines():
        parts = line.split()
        if len(parts) == 2 and parts[0] == name:
            return int(parts[1])
    raise AssertionError("no %s for target %d" % (name, number))


def server(vip, *lines):
    return ["ipaddr " + vip, *lines]


def send_udp(host, sport, dst, dport, payload=b"trv-return-path"):
    """One datagram from `host`'s `sport`, sent by its own stack."""
    host.sh("python3", "-c",
            "import socket\n"
            "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
            "s.bind(('', %d))\n"
            "s.sendto(%r, (%r, %d))\n" % (sport, payload, dst, dport))


def packets(cap, want, timeout=5):
    """The parsed frames of `cap` matching `want`, once there is one (the
    capture tool hands frames over in blocks, so they show with a delay)."""
    found = []

    def seen():
        found[:] = [p for p in map(Ether, cap.frames()) if IP in p and want(p)]
        return found

    wait_for(seen, timeout, 0.1)
    return found


# --- direct server return -------------------------------------------------

def test_direct_server_return(lab, daemon):
    farm = Farm(lab, ntargets=2)
    for t in farm.targets:
        # the VIP is the target's own address, but only the balancer
        # answers ARP for it
        t.sh("ip", "addr", "add", VIP + "/32", "dev", "lo")
        t.sysctl("net.ipv4.conf.all.arp_ignore=1")
        t.sysctl("net.ipv4.conf.all.arp_announce=2")
    # the answers reach the balancer through the targets' default route and
    # leave it only by IP forwarding
    farm.start(daemon, server(VIP, "port 80", "protocol tcp", "targets 1,2"),
               target_lines=("port 80", "tcpopen 80,1,3", "dsr on"),
               extra="set ipforwarding 1\n")
    t1 = farm.targets[0]
    at_t1, at_client = t1.capture(), farm.client.capture()

    assert farm.spread(farm.client_addrs(4)) == {"t1": 2, "t2": 2}

    # to the target: only the MACs changed, the VIP stays the IP destination
    to_t1 = packets(at_t1, lambda p: TCP in p and p[TCP].dport == 80 and
                    p[IP].src.startswith("198.51.100."))
    assert to_t1
    assert {(p.dst, p[IP].dst) for p in to_t1} == {(t1.mac, VIP)}
    # from the target: the VIP answers the client, through the router
    from_t1 = packets(at_t1, lambda p: TCP in p and p[TCP].sport == 80 and
                      p[IP].dst.startswith("198.51.100."))
    assert from_t1
    assert {(p.dst, p[IP].src) for p in from_t1} == {(own_mac(TARGET_VIRT), VIP)}
    assert {p[IP].dst for p in from_t1} == {p[IP].src for p in to_t1}

    # and reaches the client as it was sent
    def key(p):
        return p[IP].src, p[IP].dst, p[TCP].sport, p[TCP].dport, p[TCP].seq, int(p[TCP].flags)

    sent = {key(p) for p in from_t1}
    assert wait_for(lambda: sent <= {key(p) for p in packets(at_client, lambda p: TCP in p, 0)},
                    5, 0.2)

    # the balancer carried the answers without taking them for a target's
    for n in (1, 2):
        assert target_counter(daemon, n, "psent") > 0
        assert target_counter(daemon, n, "prcvd") == 0


# --- any-port server beside a port-80 server ------------------------------

@pytest.mark.parametrize("protocol,on_80,on_8080", [
    ("tcp", "t2", "t2"),
    # a protocol that does not fit leaves port 80 to its own server
    ("udp", "t1", None),
])
def test_any_port_server_takes_the_address(lab, daemon, protocol, on_80, on_8080):
    farm = Farm(lab, ntargets=2)
    farm.targets[1].nginx(8080)
    farm.start(daemon, servers={
        1: server(VIP, "port 80", "protocol tcp", "targets 1"),
        2: server(VIP, "port 0", "protocol " + protocol, "targets 2"),
    }, target_lines=[["port 80", "tcpopen 80,1,3"],
                     # by address: its answers come from any port
                     ["tcpopen 80,1,3"]])

    assert farm.get(url=HTTP % (VIP, 80)) == on_80
    assert farm.get(url=HTTP % (VIP, 8080)) == on_8080
    # the any-port server's targets are its own: t1 serves server 1, t2 server 2
    number = int(on_80[1:])
    assert session_rows(daemon, CLIENT) == [(CLIENT, "any", number, number)]


# --- one farm with several servers ----------------------------------------
#
# t1..t3 serve VIP1 (round robin over all three) and VIP2 (t1 and t2, with t3
# as backup and `failover backup`); t4 serves VIP3 on ports 21 and 20,
# registered by address only. The failover tests stop t1's nginx once.

VIP1, VIP2, VIP3 = VIP, "198.51.100.11", "198.51.100.12"


@pytest.fixture(scope="module")
def farm(module_lab, module_daemon):
    farm = Farm(module_lab, ntargets=4)
    t4 = farm.targets[3]
    t4.nginx(21)
    t4.nginx(20)
    farm.start(module_daemon, servers={
        1: server(VIP1, "port 80", "protocol tcp", "targets 1,2,3"),
        2: server(VIP2, "port 80", "protocol tcp", "targets 1,2", "backups 3",
                  "failover backup"),
        3: server(VIP3, "ports 21,20", "targets 4"),
    }, target_lines=[["port 80", "tcpopen 80,1,3"]] * 3 + [["tcpopen 21,1,3"]],
        # what t4 sends from other ports is only forwarded
        extra="set ipforwarding 1\n")
    return farm


@pytest.fixture(scope="module")
def failover(farm, module_daemon):
    """Who answered the clients of VIP1 and VIP2 before and after t1's nginx
    stopped, two new clients of VIP1 after, and the session rows at the end.

    A target serving two servers tells their answers apart only by the
    client's session, so each server has clients of its own."""
    daemon = module_daemon
    clients = farm.client_addrs(12)
    seen = {"old": {VIP1: clients[:6], VIP2: clients[8:12]}}

    def ask(vip, sources):
        return [farm.get(src, HTTP % (vip, 80)) for src in sources]

    seen["before"] = {vip: ask(vip, sources) for vip, sources in seen["old"].items()}
    farm.targets[0].stop_nginx()
    assert wait_for(lambda: target_status(daemon, 1).startswith("down"), 10, 0.2)
    seen["after"] = {vip: ask(vip, sources) for vip, sources in seen["old"].items()}
    seen["new"] = ask(VIP1, clients[6:8])
    seen["rows"] = {(c, s): t for c in clients for _, _, s, t in session_rows(daemon, c)}
    return seen


def test_round_robin_and_idle_backup_while_all_are_up(failover):
    assert failover["before"][VIP1] == ["t1", "t2", "t3"] * 2
    assert failover["before"][VIP2] == ["t1", "t2"] * 2


def test_failed_target_loses_its_clients_at_their_next_request(failover):
    before, after = failover["before"][VIP1], failover["after"][VIP1]
    for client, was, now in zip(failover["old"][VIP1], before, after):
        if was == "t1":
            assert now in ("t2", "t3"), client
        else:
            assert now == was, client
        # the session follows the answers
        assert failover["rows"][(client, 1)] == int(now[1:]), client
    assert all(name in ("t2", "t3") for name in failover["new"]), failover["new"]


def test_backup_takes_the_failed_targets_sessions(failover):
    before, after = failover["before"][VIP2], failover["after"][VIP2]
    assert after == ["t3" if was == "t1" else was for was in before]
    assert [failover["rows"][(c, 2)] for c in failover["old"][VIP2]] == \
        [int(name[1:]) for name in after]


@pytest.mark.parametrize("port", [21, 20])
def test_related_ports_answer_from_the_vip(farm, port):
    assert farm.get(url=HTTP % (VIP3, port)) == "t4"


@pytest.mark.parametrize("sport,source,counted", [
    (21, VIP3, 1),
    (20, VIP3, 1),
    # not one of the server's ports: passes as the target sent it
    (5000, "203.0.113.14", 0),
])
def test_target_datagram_by_source_port(farm, module_daemon, sport, source, counted):
    t4 = farm.targets[3]
    at_client = farm.client.capture()
    before = target_counter(module_daemon, 4, "prcvd")
    send_udp(t4, sport, CLIENT, 7000)
    got = packets(at_client, lambda p: UDP in p and p[UDP].dport == 7000)
    at_client.stop()
    assert [(p[IP].src, p[UDP].sport) for p in got] == [(source, sport)]
    assert target_counter(module_daemon, 4, "prcvd") - before == counted


# --- soft-disable and session caps ----------------------------------------

def test_softdisabled_target_keeps_its_sessions(lab, daemon):
    farm = Farm(lab, ntargets=2)
    farm.start(daemon, server(VIP, "port 80", "protocol tcp", "targets 1,2"))
    clients = farm.client_addrs(6)
    old, new = clients[:4], clients[4:]
    assert [farm.get(c) for c in old] == ["t1", "t2"] * 2

    daemon.ask("softdisable target 1\n")
    assert [farm.get(c) for c in old] == ["t1", "t2"] * 2
    assert [farm.get(c) for c in new] == ["t2", "t2"]
    assert target_counter(daemon, 1, "sessions") == 2


@pytest.mark.parametrize("cap", [1, 2])
def test_maxsessions_admits_one_beyond_the_cap(lab, daemon, cap):
    farm = Farm(lab, ntargets=2)
    farm.start(daemon, server(VIP, "port 80", "protocol tcp", "targets 1", "backups 2"),
               target_lines=[["port 80", "tcpopen 80,1,3", "maxsessions %d" % cap],
                             ["port 80", "tcpopen 80,1,3"]])
    clients = farm.client_addrs(cap + 3)
    # a new session is refused only once the target holds more than `cap`
    assert [farm.get(c) for c in clients] == ["t1"] * (cap + 1) + ["t2"] * 2
    # the cap is for new sessions only
    assert farm.get(clients[0]) == "t1"
    assert target_counter(daemon, 1, "sessions") == cap + 1
