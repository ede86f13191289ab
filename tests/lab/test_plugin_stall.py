"""Server plugins that answer late, with real clients: a late plugin costs each
new session of its server only a short, bounded wait of the main thread (so
the balancer keeps answering pings meanwhile), a plugin that is late again
and again is dropped, and a late answer is never taken for the answer to a
later session.

    server  VIP            plugin
    1       198.51.100.10  answers every line after 0.3 s
    2       198.51.100.11  answers its first line after 0.5 s with 3, all
                           later ones at once with 2
    3       198.51.100.12  none; its address is pinged while server 1 works

Every server is UDP port 5000 with `portrel on`, so that each datagram from
a new source port is a new session, and has target 1 as its only target:
a session that its plugin did not choose goes to target 1."""
import re
import subprocess

import pytest

from farm import CLIENT, Farm, session_rows

VIP1, VIP2, VIP3 = "198.51.100.10", "198.51.100.11", "198.51.100.12"
PORT = 5000

SLOW = "while read l; do sleep 0.3; echo 1; done\n"
FIRST_LATE = ("n=0\nwhile read l; do\n  n=$((n+1))\n"
              "  if [ $n = 1 ]; then sleep 0.5; echo 3; else echo 2; fi\ndone\n")

# One datagram from each of `count` source ports, `gap` seconds apart.
SENDER = """
import socket, sys, time
vip, first, count, gap = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
for port in range(first, first + count):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((%r, port))
    s.sendto(b"x", (vip, %d))
    s.close()
    time.sleep(gap)
""" % (CLIENT, PORT)


@pytest.fixture(scope="module")
def farm(module_lab, module_daemon):
    farm = Farm(module_lab, ntargets=3, nginx=False)
    scripts = {}
    for name, text in (("slow", SLOW), ("first-late", FIRST_LATE)):
        scripts[name] = "%s/%s.sh" % (module_lab.tmp, name)
        with open(scripts[name], "w") as f:
            f.write(text)

    def server(vip, *more):
        return ["ipaddr " + vip, "port %d" % PORT, "protocol udp", "portrel on", "targets 1",
                *more]
    farm.start(module_daemon, servers={
        1: server(VIP1, 'plugin "/bin/sh %s"' % scripts["slow"]),
        2: server(VIP2, 'plugin "/bin/sh %s"' % scripts["first-late"]),
        3: server(VIP3),
    }, target_lines=("ping 1,3",), extra="set sessiondlimit 1000\n")  # every session listed
    # The client learns the addresses now, so that no datagram waits for ARP.
    for vip in (VIP1, VIP2, VIP3):
        assert farm.client.ping(vip).returncode == 0
    return farm


def send(farm, vip, first_port, count, gap):
    farm.client.sh("python3", "-c", SENDER, vip, first_port, count, gap,
                   timeout=count * gap + 20)


def targets_of(daemon, server):
    """{client port: target} of the server's sessions."""
    return {int(port): target for client, port, s, target in session_rows(daemon, CLIENT)
            if s == server}


def test_slow_plugin_does_not_stall_pings(farm, module_daemon):
    count = 90
    ping = subprocess.Popen(["ip", "netns", "exec", farm.client.ns, "ping", "-n", "-i", "0.05",
                             "-c", str(count), "-W", "2", VIP3],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        # New sessions of server 1 all through the pings (4 s), each one
        # after the plugin's last answer would have come.
        send(farm, VIP1, 41000, 8, 0.5)
        out, _ = ping.communicate(timeout=30)
    finally:
        if ping.poll() is None:
            ping.kill()
            ping.wait()
    times = [float(t) for t in re.findall(rb"time=([0-9.]+) ms", out)]
    slow = [t for t in times if t > 150]
    print("ping through server 3 while server 1 made sessions: %d replies, max %.1f ms, "
          "%d over 150 ms" % (len(times), max(times, default=0), len(slow)))
    assert len(times) >= count * 0.9, out
    # A 0.3 s plugin used to hold every frame for 0.3 s per session, which
    # delayed several pings of each session by more than 150 ms; a busy
    # machine may delay one or two.
    assert len(slow) <= 2, out

    log = module_daemon.ask("show log\n")
    assert "plugin answered late 5 times in a row (server 1)" in log
    assert log.count("plugin disabled (server 1)") == 1
    # Every session was made, by the method.
    assert targets_of(module_daemon, 1) == {port: 1 for port in range(41000, 41008)}


def test_late_answer_is_not_taken_for_the_next_session(farm, module_daemon):
    send(farm, VIP2, 42000, 1, 1.0)  # its answer comes 0.5 s late
    send(farm, VIP2, 42001, 8, 0.1)
    targets = targets_of(module_daemon, 2)
    assert sorted(targets) == list(range(42000, 42009)), targets
    assert targets[42000] == 1  # the method's choice
    later = [targets[p] for p in range(42001, 42009)]
    # The late 3 belongs to the first session: no later one gets it. An
    # answer that is late on a busy machine sends its session to the method.
    assert 3 not in later, targets
    assert later.count(2) >= 4, targets
    assert "plugin disabled (server 2)" not in module_daemon.ask("show log\n")
