"""Balancing with real clients: one farm of three nginx targets serves a
virtual server per method, so that the tests share one daemon and look at
different servers of it.

Sessions belong to a server, so one client address can be new to every
server. A target that serves several servers finds the server of an answer
through the newest session of the client with that target; each test
therefore only talks to its own server while it checks, and wrk gets an
address of its own.

    server  VIP            method    targets
    1       198.51.100.10  rr        1,2,3
    2       198.51.100.11  rr        1,2,3   portrel on
    3       198.51.100.12  hash      1,2,3
    4       198.51.100.13  random    1,2     (weights 1 and 3)
    5       198.51.100.14  rndagent  1,2
    6       198.51.100.15  agent     4,1,2,3 (4 has no agent check)
    7       198.51.100.16  session   4,5,6   port 8080
    8       198.51.100.17  rr, then bwin, bwout, bw; 4,5,6, port 8080
    9       198.51.100.18  rr        1,2,3   stimeout 10
    10      198.51.100.19  rr        1,2,3   stimeout 3600

Targets 1-3 are nginx on port 80 of t1..t3 with an agent each; 4-6 are a
second nginx on port 8080 of the same hosts, which also serves a large file
and takes uploads, so that the session and bandwidth tests have targets
that the other tests do not load."""
import functools
import os
import re
import time
from collections import Counter

import pytest

from farm import Farm
from lab import target_conf, wait_for

AGENT_PORT = 7000
# Data-path workers the daemon runs (TRV_WORKERS, see trvproc.write_conf).
WORKERS = int(os.environ.get("TRV_WORKERS") or 1)
BIG = 8 * 1024 * 1024       # the transfer that makes a target busy
MEDIUM = 1024 * 1024        # a smaller one each way
NCLIENTS = 120              # addresses shared by the tests; one more for wrk

NAMES = {1: "t1", 2: "t2", 3: "t3", 4: "t1:8080", 5: "t2:8080", 6: "t3:8080"}


def vip(server):
    return "198.51.100.%d" % (9 + server)


def server_lines(server, method, targets, *more, port=80):
    return ["ipaddr %s" % vip(server), "port %d" % port, "protocol tcp",
            "method %s" % method, "targets %s" % targets, *more]


SERVERS = {
    1: server_lines(1, "rr", "1,2,3"),
    2: server_lines(2, "rr", "1,2,3", "portrel on"),
    3: server_lines(3, "hash", "1,2,3"),
    4: server_lines(4, "random", "1,2"),
    5: server_lines(5, "rndagent", "1,2"),
    6: server_lines(6, "agent", "4,1,2,3"),
    9: server_lines(9, "rr", "1,2,3", "stimeout 10"),
    10: server_lines(10, "rr", "1,2,3", "stimeout 3600"),
}
# Servers 7 and 8 refer to targets 4-6 and so follow them in the
# configuration.
BW_SERVER = 8
BW_LINES = server_lines(BW_SERVER, "rr", "4,5,6", port=8080)
SESSION_LINES = server_lines(7, "session", "4,5,6", port=8080)


def block(kind, number, lines):
    return "%s %d {\n%s\n}\ncommit %s %d\n" % (kind, number, "\n".join(lines), kind, number)


def second_nginx(lab, host, big, medium):
    """nginx on port 8080 of `host`: "/" answers "<name>:8080", /big and
    /medium are files of those sizes, and PUT under /up/ stores a body (so
    that nginx reads every byte of it)."""
    root = os.path.join(lab.tmp, "nginx8080-" + host.name)
    os.makedirs(os.path.join(root, "up"), exist_ok=True)
    conf = os.path.join(root, "nginx.conf")
    temps = "".join("%s_temp_path %s/%s;\n" % (kind, root, kind)
                    for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    with open(conf, "w") as f:
        f.write("daemon off;\nmaster_process off;\npid %s/nginx.pid;\n"
                "error_log %s/error.log;\nevents { worker_connections 64; }\n"
                "http {\naccess_log off;\n%s"
                "server {\nlisten 8080;\nclient_max_body_size 0;\n"
                "location = / { default_type text/plain; return 200 \"%s:8080\\n\"; }\n"
                "location = /big { alias %s; }\n"
                "location = /medium { alias %s; }\n"
                "location /up/ { root %s; dav_methods PUT; }\n"
                "}\n}\n" % (root, root, temps, host.name, big, medium, root))
    lab.spawn(host.ns, "nginx", "-p", root, "-e", os.path.join(root, "error.log"), "-c", conf)
    if not wait_for(lambda: host.curl("http://127.0.0.1:8080/", 1) == host.name + ":8080\n",
                    10, 0.1):
        raise RuntimeError("second nginx did not come up in " + host.ns)


@pytest.fixture(scope="module")
def farm(module_lab, module_daemon):
    f = Farm(module_lab)
    f.big = os.path.join(module_lab.tmp, "big")
    f.medium = os.path.join(module_lab.tmp, "medium")
    for path, size in ((f.big, BIG), (f.medium, MEDIUM)):
        with open(path, "wb") as out:
            out.write(os.urandom(size))
    for h in f.targets:
        second_nginx(module_lab, h, f.big, f.medium)
        h.agent(AGENT_PORT, 10)
    f.clients = f.client_addrs(NCLIENTS + 1)
    port80 = ["port 80", "tcpopen 80,1,3", "agent %d,1,3" % AGENT_PORT]
    extra = "".join(target_conf(4 + i, h.ip, "port 8080", "tcpopen 8080,1,3")
                    for i, h in enumerate(f.targets))
    extra += block("server", 7, SESSION_LINES) + block("server", BW_SERVER, BW_LINES)
    # A fast sweep of expired sessions, and every session in the listing.
    extra += "set sessionscan 20\nset sessiondlimit 1000\n"
    f.start(module_daemon, servers=SERVERS, up=range(1, 7), extra=extra,
            target_lines=[port80, port80 + ["weight 3"], port80])
    return f


def ok(text):
    assert "ERROR" not in text, text
    return text


def url(server, path="/"):
    return "http://%s:%d%s" % (vip(server), 8080 if server in (7, BW_SERVER) else 80, path)


def answers(farm, sources, server):
    """One request from each source to `server`, in order, in one shell
    run: the name of the host that answered each (None: no answer)."""
    script = ('for a in %s; do printf "%%s " "$a"; '
              'curl -s -f --max-time 3 --interface "$a" %s || echo; done'
              % (" ".join(sources), url(server)))
    r = farm.client.sh("sh", "-c", script, timeout=4 * len(sources) + 10)
    order = []
    for line in r.stdout.decode().splitlines():
        parts = line.split()
        if parts:
            order.append(parts[1] if len(parts) > 1 else None)
    assert len(order) == len(sources), r.stdout
    return order


def transfer(farm, src, *curl_args):
    """A successful curl run from `src`; what comes back is dropped."""
    r = farm.client.sh("curl", "-s", "-f", "--max-time", 20, "--interface", src,
                       "-o", "/dev/null", *curl_args, check=False, timeout=30)
    assert r.returncode == 0, (curl_args, r)


def rows(daemon, client=None):
    """`show sessions` as (client, port, server, target, age, stout) tuples."""
    text = daemon.ask("show sessions %s\n" % client if client else "show sessions\n")
    found = []
    for line in text.splitlines():
        p = line.split()
        if len(p) == 7 and p[0].isdigit():
            found.append((p[1], p[2], int(p[3]), int(p[4]), int(p[5]), int(p[6])))
    return found


def session_total(daemon):
    return int(daemon.ask("show sessions\n").split()[0])


def target_field(daemon, n, field):
    for line in daemon.ask("show target %d\n" % n).splitlines():
        p = line.split()
        if len(p) == 2 and p[0] == field:
            return p[1]
    return None


def target_sessions(daemon):
    """The session count of every target, from `show targets`."""
    counts = {}
    for line in daemon.ask("show targets\n").splitlines():
        m = re.match(r"\s+(\d+) \S+\s+\S+\s+\S+\s+\S+\s+\S+\s+(\d+) ", line)
        if m:
            counts[int(m.group(1))] = int(m.group(2))
    return counts


def set_agents(farm, daemon, values):
    """Makes the agents of targets 1-3 report `values` (target -> value) and
    waits until the daemon has them."""
    for n, v in values.items():
        farm.targets[n - 1].agent(AGENT_PORT, v)
    assert wait_for(lambda: all(target_field(daemon, n, "agent") == str(v)
                                for n, v in values.items()), 10, 0.2), \
        [daemon.ask("show target %d\n" % n) for n in values]


def or_of(addr):
    return functools.reduce(lambda a, b: a | b, (int(x) for x in addr.split(".")))


# --- session lifetime --------------------------------------------------------

def test_idle_sessions_expire_by_the_shorter_timeout(farm, module_daemon):
    """A (server 9, stimeout 10) and B (server 10, stimeout 3600) stay idle
    under a global timeout of 14; C on server 9 is used again at 4 and 8 s.
    A goes after 10 s, B after 14 s, C 10 s after its last use, and the
    tick sweeps the table down to 0 without any traffic."""
    daemon = module_daemon
    a, b, c = farm.clients[:3]
    assert session_total(daemon) == 0
    ok(daemon.ask("set sessiontimeout 14\n"))
    try:
        t0 = time.time()
        first = answers(farm, [a, c], 9) + answers(farm, [b], 10)
        assert None not in first
        assert sorted(r[:3] + r[5:] for r in rows(daemon)) == sorted([
            (a, "any", 9, 10), (c, "any", 9, 10), (b, "any", 10, 3600)])
        gone = {}
        last_c = t0
        reuse = [4, 8]
        deadline = t0 + 30
        while len(gone) < 3 and time.time() < deadline:
            if reuse and time.time() - t0 >= reuse[0]:
                # used again: the same target, and the age starts anew
                assert answers(farm, [c], 9) == [first[1]]
                last_c = time.time()
                reuse.pop(0)
            present = {r[0] for r in rows(daemon)}
            for addr in (a, b, c):
                if addr not in present and addr not in gone:
                    gone[addr] = time.time()
            time.sleep(0.2)
        assert len(gone) == 3, (gone, rows(daemon))
        # 1 s for the whole seconds of the age, 1 s for the sweep, 1 s slack
        assert 9.5 <= gone[a] - t0 <= 13, gone[a] - t0
        assert 13.5 <= gone[b] - t0 <= 17, gone[b] - t0
        assert last_c > t0 + 7
        assert 9.5 <= gone[c] - last_c <= 13, gone[c] - last_c
        assert daemon.ask("show sessions\n").splitlines()[0] == "  0 sessions"
        assert rows(daemon) == []
        assert all(n == 0 for n in target_sessions(daemon).values())
    finally:
        ok(daemon.ask("set sessiontimeout 600\n"))


# --- round robin and port relevance ------------------------------------------

def test_round_robin_spreads_new_clients_and_keeps_their_target(farm, module_daemon):
    sources = farm.clients[:9]
    got = answers(farm, sources, 1)
    if WORKERS == 1:
        assert got == ["t1", "t2", "t3"] * 3
    else:
        # each worker goes round on its own: the order holds within a worker
        assert set(got) == {"t1", "t2", "t3"}, got
    # the session holds: two more rounds land where the first did
    for _ in range(2):
        assert answers(farm, sources, 1) == got
    table = {r[0]: r for r in rows(module_daemon) if r[2] == 1}
    assert sorted(table) == sorted(sources)
    for src, name in zip(sources, got):
        assert table[src][1] == "any"
        assert NAMES[table[src][3]] == name
    counts = target_sessions(module_daemon)
    assert [counts[n] for n in (1, 2, 3)] == [got.count(x) for x in ("t1", "t2", "t3")]
    if WORKERS > 1:
        # the clients' flows were spread: every worker holds sessions of them
        lines = module_daemon.ask("show workers\n").splitlines()
        assert lines[0].strip() == "%d workers" % WORKERS, lines
        shares = [int(line.split()[3]) for line in lines[2:] if line.split()[:1] != ["trv#"]]
        assert len(shares) == WORKERS and all(n > 0 for n in shares), lines


def test_portrel_balances_every_connection(farm, module_daemon):
    src = farm.clients[9]
    got = answers(farm, [src] * 6, 2)
    assert got == ["t1", "t2", "t3"] * 2
    mine = [r for r in rows(module_daemon, src) if r[2] == 2]
    assert len(mine) == 6
    ports = [r[1] for r in mine]
    assert all(p.isdigit() for p in ports) and len(set(ports)) == 6
    assert Counter(NAMES[r[3]] for r in mine) == Counter(got)


# --- hash, random, rndagent --------------------------------------------------

def test_hash_follows_the_or_of_the_address_bytes(farm, module_daemon):
    # .50 to .61: .56 and above have bit 3 set, which changes the OR (255
    # instead of 247); a sum of the bytes would spread them over all three
    sources = farm.clients[:12]
    assert farm.clients[0] == "198.51.100.50" and "198.51.100.58" in sources
    assert {or_of(s) for s in sources} == {247, 255}
    expected = [NAMES[(1, 2, 3)[or_of(s) % 3]] for s in sources]
    assert answers(farm, sources, 3) == expected
    assert answers(farm, sources[::-1], 3) == expected[::-1]


def test_random_follows_the_weights(farm, module_daemon):
    # target 1 weight 1, target 2 weight 3: the draw itself, many times
    draws = Counter(w for w in module_daemon.ask("rndtest 4\n" * 4000).split() if w.isdigit())
    assert set(draws) == {"1", "2"} and sum(draws.values()) == 4000
    assert 850 <= draws["1"] <= 1150, draws
    # and new clients
    got = Counter(answers(farm, farm.clients[:NCLIENTS], 4))
    assert set(got) == {"t1", "t2"}, got
    assert 0.62 <= got["t2"] / NCLIENTS <= 0.88, got


def test_rndagent_favours_the_lower_agent_value(farm, module_daemon):
    # agent values 10 and 30: weights 7500 and 2500
    set_agents(farm, module_daemon, {1: 10, 2: 30, 3: 10})
    got = Counter(answers(farm, farm.clients[:NCLIENTS], 5))
    assert set(got) == {"t1", "t2"}, got
    assert 0.62 <= got["t1"] / NCLIENTS <= 0.88, got


# --- least-load methods ------------------------------------------------------

def test_agent_takes_the_least_loaded_with_an_agent(farm, module_daemon):
    """Target 4 heads the list but has no agent check, so it never counts."""
    daemon = module_daemon
    first, second = farm.clients[20:23], farm.clients[23:26]
    set_agents(farm, daemon, {1: 50, 2: 20, 3: 70})
    assert answers(farm, first, 6) == ["t2"] * 3
    # t2 becomes the busiest; t1 and t3 tie and the earlier one wins
    set_agents(farm, daemon, {1: 50, 2: 90, 3: 50})
    assert answers(farm, second, 6) == ["t1"] * 3
    # sessions stay where they were made
    assert answers(farm, first, 6) == ["t2"] * 3


def test_session_method_takes_the_target_with_fewest_sessions(farm, module_daemon):
    """On targets 4-6, which carry no other server's sessions so far: target
    4 gets a head start while 5 and 6 take no new sessions; then every new
    client goes to the target with the fewest (the earliest on a tie), which
    round robin would not."""
    daemon = module_daemon
    ok(daemon.ask("softdisable target 5,6\n"))
    try:
        assert answers(farm, farm.clients[30:34], 7) == [NAMES[4]] * 4
    finally:
        ok(daemon.ask("enable target 5,6\n"))
    for src in farm.clients[34:44]:
        counts = target_sessions(daemon)
        least = min((4, 5, 6), key=lambda n: (counts[n], n))
        got = answers(farm, [src], 7)[0]
        assert got == NAMES[least], (src, counts, got)
    counts = target_sessions(daemon)
    assert max(counts[n] for n in (4, 5, 6)) - min(counts[n] for n in (4, 5, 6)) <= 1, counts


def test_bandwidth_methods_avoid_recently_busy_targets(farm, module_daemon):
    """Three clients on targets 4, 5, 6 by round robin: one downloads a big
    file (target sends much), one uploads one (target receives much), one
    moves a medium amount each way. Each bandwidth method then sends a new
    client to the target least busy by its own measure; ten seconds later
    the rates have aged out of the sampler's ring."""
    daemon = module_daemon
    down, up, both, *new = farm.clients[50:57]
    # the rates need a full ring of samples since the targets were enabled
    assert wait_for(lambda: int(daemon.ask("show uptime\n").split()[3]) >= 12, 15, 0.5)
    got = answers(farm, [down, up, both], BW_SERVER)
    assert sorted(got) == ["t1:8080", "t2:8080", "t3:8080"], got
    target = {name: n for n, name in NAMES.items()}
    t_down, t_up, t_both = (target[g] for g in got)

    transfer(farm, down, url(BW_SERVER, "/big"))
    transfer(farm, up, "-T", farm.big, url(BW_SERVER, "/up/up"))
    transfer(farm, both, url(BW_SERVER, "/medium"))
    transfer(farm, both, "-T", farm.medium, url(BW_SERVER, "/up/both"))
    assert int(target_field(daemon, t_down, "brcvd")) >= BIG
    assert int(target_field(daemon, t_up, "bsent")) >= BIG

    # bwin counts what a target sends, bwout what it is sent
    for method, busy_free, src in (("bwin", t_up, new[0]), ("bwout", t_down, new[1]),
                                   ("bw", t_both, new[2])):
        ok(daemon.ask("edit server %d\nserver %d method %s\ncommit server %d\n"
                      % (BW_SERVER, BW_SERVER, method, BW_SERVER)))
        assert answers(farm, [src], BW_SERVER) == [NAMES[busy_free]], (method, [
            (n, target_field(daemon, n, "bwin"), target_field(daemon, n, "bwout"))
            for n in (4, 5, 6)])
    # the sessions outlived the reconfiguration
    assert answers(farm, [down, up, both], BW_SERVER) == got
    quiet_from = time.time()

    def all_idle():
        return all(target_field(daemon, n, "bw") == "0" for n in (4, 5, 6))
    assert wait_for(all_idle, 16, 0.2)
    idle_after = time.time() - quiet_from
    # a ring of ten one-second samples: the traffic counts for ten seconds
    assert 8.5 <= idle_after <= 13, idle_after
    # nothing is busy any more: the first of the list again
    assert answers(farm, [new[3]], BW_SERVER) == [NAMES[4]]


# --- load --------------------------------------------------------------------

def test_wrk_through_the_virtual_server(farm, module_daemon):
    """50 connections for 10 s from one address of its own: one session, so
    one target carries all of it, without a socket error or a failed
    answer."""
    daemon = module_daemon
    src = farm.clients[NCLIENTS]
    # wrk cannot bind a source address; a host route picks it
    farm.client.sh("ip", "route", "add", vip(1), "dev", "eth0", "src", src)
    before = {n: int(target_field(daemon, n, "psent")) for n in (1, 2, 3)}
    r = farm.client.sh("wrk", "-t", 2, "-c", 50, "-d", "10s", "--timeout", "3s",
                       "http://%s/" % vip(1), timeout=40)
    out = r.stdout.decode()
    assert "Socket errors" not in out, out
    assert "Non-2xx or 3xx responses" not in out, out
    done = int(re.search(r"(\d+) requests in", out).group(1))
    assert done >= 20000, out
    grew = {n: int(target_field(daemon, n, "psent")) - before[n] for n in (1, 2, 3)}
    assert sorted(grew.values())[1] < 100 and max(grew.values()) >= done, grew
    assert [r[:4] for r in rows(daemon, src)] == [
        (src, "any", 1, max(grew, key=grew.get))]


# --- one address, several servers ---------------------------------------------

def test_a_shared_address_stays_reachable_when_one_of_its_servers_goes(farm, module_daemon):
    """Servers 11 (port 80) and 12 (port 8080) share one address: disabling
    11 must leave the address answered for 12, and only disabling 12 too
    takes it away. The client forgets its neighbours before each look, so
    every answer needs a fresh ARP answer from the balancer."""
    daemon = module_daemon
    shared = "198.51.100.40"
    ok(daemon.ask("".join([
        block("server", 11, ["ipaddr %s" % shared, "port 80", "protocol tcp", "method rr",
                             "targets 1,2,3"]),
        block("server", 12, ["ipaddr %s" % shared, "port 8080", "protocol tcp", "method rr",
                             "targets 4,5,6"])])))

    def get(port):
        farm.client.sh("ip", "neigh", "flush", "dev", "eth0")
        r = farm.client.sh("curl", "-s", "-f", "--max-time", 3,
                           "http://%s:%d/" % (shared, port), check=False, timeout=10)
        return r.stdout.decode().strip() if r.returncode == 0 else None

    assert get(80) in ("t1", "t2", "t3") and get(8080) in ("t1:8080", "t2:8080", "t3:8080")
    ok(daemon.ask("disable server 11\n"))
    assert get(8080) in ("t1:8080", "t2:8080", "t3:8080"), daemon.ask("show arphash\n")
    ok(daemon.ask("disable server 12\n"))
    assert get(8080) is None
