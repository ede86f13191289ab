"""The SNMP subtree through the real net-snmp: an SNMP daemon of the test's
own (foreground, private configuration, a port on the loopback of the
balancer's namespace) runs `trv` as its pass program, one process per
request or one persistent process, for a daemon serving a small farm.
Every value a walk brings is checked against what `show` prints."""
import os
import re
import shutil
import signal
import subprocess
import threading
import time

import pytest

from farm import Farm, VIP
from lab import sh, wait_for
from trvproc import TRV

ROOT = ".1.3.6.1.4.1.48213.1"
PORT = 11161
MIBDIR = os.path.join(os.environ.get("TRV_SOURCE_DIR",
                                     os.path.join(os.path.dirname(__file__), "..", "..")),
                      "trv", "snmp")

pytestmark = pytest.mark.skipif(not shutil.which("snmpd") or not shutil.which("snmpwalk"),
                                reason="net-snmp (snmpd, snmp) not installed")


def snmp_env(lab):
    # The tools keep their state and read their settings in the lab's
    # directory, never in the host's.
    env = dict(os.environ, SNMP_PERSISTENT_DIR=os.path.join(lab.tmp, "snmp-state"),
               SNMPCONFPATH=os.path.join(lab.tmp, "snmp-conf"))
    os.makedirs(env["SNMPCONFPATH"], exist_ok=True)
    return env


class Agent:
    """snmpd in the balancer's namespace with `trv` as the subtree's pass
    program (`persist`: the persistent form)."""

    def __init__(self, lab, daemon, persist, ns=None, port=PORT):
        self.lab, self.ns, self.env = lab, ns or lab.balancer(), snmp_env(lab)
        self.port = port
        program = "%s -i %d" % (TRV, daemon.number)
        conf = os.path.join(lab.tmp, "snmpd-%s.conf" % ("persist" if persist else "pass"))
        with open(conf, "w") as f:
            f.write("rocommunity public 127.0.0.1\n" +
                    ("pass_persist %s %s -p\n" % (ROOT, program) if persist else
                     "pass %s %s\n" % (ROOT, program)))
        self.log = open(conf + ".log", "w")
        self.proc = lab.spawn(self.ns, "snmpd", "-f", "-Lo", "-C", "-c", conf,
                              "udp:127.0.0.1:%d" % port, stdout=self.log, stderr=self.log,
                              env=self.env)
        assert wait_for(lambda: self.run("snmpget", ["-t", "0.3"], [".1.3.6.1.2.1.1.3.0"])
                        .returncode == 0, 10, 0.1), open(conf + ".log").read()

    def run(self, tool, options, oids, timeout=120):
        cmd = ["ip", "netns", "exec", self.ns, tool, "-v2c", "-c", "public", "-M", MIBDIR,
               "-r", "0"] + options
        if "-t" not in options:
            cmd += ["-t", "3"]
        cmd += ["udp:127.0.0.1:%d" % self.port] + oids
        return subprocess.run(cmd, capture_output=True, timeout=timeout, env=self.env)

    def get(self, *oids):
        return self.run("snmpget", ["-On", "-Ot"], list(oids))

    def walk(self, *options, oid=ROOT):
        return self.run("snmpwalk", ["-On", "-Ot", *options], [oid])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        self.log.close()


OBJECT = re.compile(re.escape(ROOT.encode()) + rb"\.\d")  # an object below the subtree
LINE = re.compile(r'^(\.[0-9.]+) = (?:(\w+): )?(.*)$')


def parse(text):
    """The objects of a walk or get with -On -Ot: OID -> (type, value)."""
    objects = {}
    for line in text.splitlines():
        m = LINE.match(line)
        assert m, line
        value = m.group(3)
        if value.startswith('"') and value.endswith('"'):
            value = value[1:-1]
        objects[m.group(1)] = (m.group(2), value)
    return objects


def show_table(daemon, command):
    """The rows of a `show` table below its dashes, split at blanks."""
    lines = daemon.ask(command + "\n").splitlines()
    start = next(i for i, l in enumerate(lines) if l.strip().startswith("---")) + 1
    return [l.split() for l in lines[start:] if l.strip() and not l.endswith("# ")]


def show_fields(daemon, command):
    """`show target N`: field -> value."""
    fields = {}
    for line in daemon.ask(command + "\n").splitlines():
        if line.startswith("  "):
            key, _, value = line.strip().partition(" ")
            fields[key] = value.strip()
    return fields


@pytest.fixture(scope="module")
def farm(module_lab, module_daemon):
    f = Farm(module_lab, ntargets=2)
    f.start(module_daemon, ["ipaddr " + VIP, "port 80", "protocol tcp", "targets 1,2",
                            "name web"],
            target_lines=[["port 80", "tcpopen 80,1,3", "name one", "scale 2.5",
                           "alert \"echo down\""], ["port 80", "tcpopen 80,1,3"]],
            extra="hostname lab-snmp\nremark \"walked by net-snmp\"\n"
                  "target 9 ipaddr 203.0.113.99\nregister target 9\n"
                  "set sessiontimeout 900\n")
    return f


@pytest.fixture(scope="module", params=["pass", "persist"])
def agent(request, module_lab, module_daemon, farm):
    a = Agent(module_lab, module_daemon, request.param == "persist")
    yield a
    a.stop()


def test_the_mib_loads(tmp_path):
    os.makedirs(tmp_path / "state" / "cert_indexes")
    r = subprocess.run(["snmptranslate", "-M", MIBDIR, "-m", "TORVANE-MIB", "-Pe", "-On",
                        "TORVANE-MIB::trvTargetIpip", "TORVANE-MIB::trvRelease"],
                       capture_output=True, timeout=10,
                       env=dict(os.environ, SNMPCONFPATH=str(tmp_path),
                                SNMP_PERSISTENT_DIR=str(tmp_path / "state")))
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout.decode().split() == [ROOT + ".70.37", ROOT + ".1"]


def test_scalars(agent, module_daemon):
    r = agent.get(ROOT + ".1", ROOT + ".5", ROOT + ".7", ROOT + ".8", ROOT + ".9",
                  ROOT + ".16", ROOT + ".21", ROOT + ".6")
    assert r.returncode == 0, r
    got = parse(r.stdout.decode())
    release = subprocess.run([TRV, "-r"], capture_output=True).stdout.decode().strip()
    sessions = re.search(r"current number of sessions: (\d+)",
                         module_daemon.ask("show stinfo\n")).group(1)
    uptime = int(re.search(r"current uptime is (\d+) seconds",
                           module_daemon.ask("show uptime\n")).group(1))
    assert got[ROOT + ".1"] == ("STRING", release)
    assert got[ROOT + ".5"] == ("STRING", "lab-snmp")
    assert got[ROOT + ".7"] == ("INTEGER", "1")  # l2switch
    assert got[ROOT + ".8"] == ("STRING", "walked by net-snmp")
    assert got[ROOT + ".9"] == ("Gauge32", sessions)
    assert got[ROOT + ".16"] == ("INTEGER", "0")  # no gateway
    assert got[ROOT + ".21"] == ("INTEGER", "0")  # no VRRP
    assert got[ROOT + ".6"][0] is None  # time ticks, printed bare by -Ot
    assert abs(int(got[ROOT + ".6"][1]) - uptime * 100) <= 300
    # A scalar's instance .0 is answered under the scalar's own OID.
    r = agent.get(ROOT + ".5.0")
    assert r.returncode == 0 and b'STRING: "lab-snmp"' in r.stdout, r


def test_walk_matches_show(agent, module_daemon):
    r = agent.walk()
    assert r.returncode == 0, r
    got = parse(r.stdout.decode())
    oids = list(got)
    assert oids[0] == ROOT + ".1" and oids[-1] == ROOT + ".80.5.29"

    def value(g, c, row):
        return got[ROOT + ".%d.%d.%d" % (g, c, row)][1]

    # Parameters
    params = show_table(module_daemon, "show parameters")
    assert len(params) == 29
    for row, (name, low, high, default, current) in enumerate(params, 1):
        assert [value(80, c, row) for c in range(1, 6)] == [name, low, high, default, current]
    assert ("sessiontimeout", "900") in [(p[0], p[4]) for p in params]

    # Interfaces: the two control channels and the farm's three interfaces
    rows = sorted(int(o.split(".")[-1]) for o in got if o.startswith(ROOT + ".40.2."))
    assert rows == [1, 2, 3, 4]
    assert [value(40, 2, n) for n in rows] == ["command", "c0", "s1", "s2"]

    # Networks 1 and 2
    for n, (addr, mask, real, virt, ifs) in {
            1: ("198.51.100.0", "255.255.255.0", "198.51.100.2", "198.51.100.1", "c0"),
            2: ("203.0.113.0", "255.255.255.0", "203.0.113.2", "203.0.113.1", "s1,s2")}.items():
        assert [value(50, c, n) for c in (1, 2, 4, 5, 6, 7, 8)] == \
            [str(n), "1", addr, mask, real, virt, ifs]
    assert not any(o.startswith(ROOT + ".50.1.3") for o in got)

    # Server 1 and the targets it names
    assert [value(60, c, 1) for c in (1, 2, 3, 4, 5, 7, 11, 12)] == \
        ["1", "1", "web", VIP, "80", "1", "1,2", ""]
    for n in (1, 2, 9):
        show = show_fields(module_daemon, "show target %d" % n)
        state = "0" if show["status"] == "disabled" else \
            "2" if show["status"].startswith("operational") else "1"
        assert value(70, 2, n) == state
        assert value(70, 4, n) == show["ipaddr"]
        assert value(70, 3, n) == show.get("name", "").strip('"')
        assert (value(70, 7, n), value(70, 37, n)) == \
            tuple("1" if show[k] == "enabled" else "0" for k in ("dsr", "ipip"))
    assert [value(70, c, 1) for c in (5, 6, 14, 17, 18, 19, 23)] == \
        ["80", "0", "2.5", "80", "1", "3", "echo down"]
    assert value(70, 2, 9) == "0"  # registered, not enabled
    assert not any(o.startswith(ROOT + ".70.1.3") for o in got)
    # every column of every registered target, nothing more
    assert len([o for o in got if o.startswith(ROOT + ".70.")]) == 37 * 3
    assert len(got) == 22 + 4 * 8 + 2 * 8 + 18 + 3 * 37 + 29 * 5

    # The MIB names the objects.
    named = agent.run("snmpwalk", ["-m", "ALL", "-OS"], [ROOT + ".70.3"])
    assert named.returncode == 0 and b'TORVANE-MIB::trvTargetName.1 = STRING: "one"' \
        in named.stdout, named


def test_walk_while_frames_flow(agent, module_daemon, farm):
    # The target table: a hundred objects, the counters among them moving.
    counters = [ROOT + ".70.26.1", ROOT + ".70.26.2"]
    sent = lambda: sum(int(v[1]) for v in parse(agent.get(*counters).stdout.decode()).values())
    before = sent()
    stop = threading.Event()
    served = []

    def clients():
        deadline = time.monotonic() + 30
        while not stop.is_set() and time.monotonic() < deadline:
            served.append(farm.get(farm.client.ip) is not None)

    t = threading.Thread(target=clients)
    t.start()
    try:
        r = agent.walk(oid=ROOT + ".70")
    finally:
        stop.set()
        t.join(timeout=40)
    assert r.returncode == 0, r
    got = list(parse(r.stdout.decode()))
    assert (len(got), got[-1]) == (37 * 3, ROOT + ".70.37.9")
    assert served and all(served)
    assert sent() > before


def test_walk_of_a_stuck_or_stopped_daemon_ends_quickly(agent, module_daemon):
    # A daemon that does not answer (stopped by a signal): every front-end
    # gives up after a second, the walk ends with no object of the subtree.
    pid = module_daemon.pid()
    os.kill(pid, signal.SIGSTOP)
    try:
        start = time.monotonic()
        r = agent.walk("-t", "5")
        took = time.monotonic() - start
    finally:
        os.kill(pid, signal.SIGCONT)
    assert not OBJECT.search(r.stdout), r
    assert took < 4, took
    # Afterwards the answers are right again: nothing left in the pipes.
    r = agent.get(ROOT + ".5")
    assert b'STRING: "lab-snmp"' in r.stdout, r


def test_walk_of_a_daemon_that_does_not_run_ends_quickly(lab, daemon):
    ns = lab.ns("solo")
    daemon.write_conf("hostname solo\n")
    daemon.start(netns=ns)
    agents = [Agent(lab, daemon, persist, ns=ns, port=PORT + persist) for persist in (0, 1)]
    try:
        for a in agents:
            assert b'"solo"' in a.get(ROOT + ".5").stdout
        daemon.kill()
        for a in agents:
            start = time.monotonic()
            r = a.walk()
            assert not OBJECT.search(r.stdout), r
            assert time.monotonic() - start < 2
            assert b"No Such" in a.get(ROOT + ".5").stdout
    finally:
        for a in agents:
            a.stop()
