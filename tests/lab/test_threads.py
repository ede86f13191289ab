"""Every kind of thread at work at once: script checks that show the status,
alerts, the bandwidth samplers and the send thread under traffic through a
virtual server on two data-path workers (three for a while), while an
operator keeps asking and changing things. It is the
scenario the ThreadSanitizer stage of scripts/test runs the sanitized daemon
through; here it checks that each thread still does its part."""
import os
import time

from farm import Farm, VIP
from lab import target_status, wait_for

SECONDS = 20


def test_threads_share_the_daemon_safely(lab, daemon):
    farm = Farm(lab, ntargets=2)
    seen = [os.path.join(lab.tmp, "seen-%d" % n) for n in (1, 2)]
    alerts = os.path.join(lab.tmp, "alerts")
    targets = [["port 80", "ping 1,3",
                'script "echo $target$ $ipaddr$ $status$ > %s",1,3' % seen[n - 1],
                'alert "echo down $target$ $status$ >> %s"' % alerts,
                'upalert "echo up $target$ $status$ >> %s"' % alerts] for n in (1, 2)]
    farm.start(daemon, ["ipaddr " + VIP, "port 80", "protocol tcp", "method bw",
                        "targets 1,2"], target_lines=targets)
    daemon.ask("set debugscope 1\n")
    daemon.ask("set workers 2\n")
    assert daemon.ask("show workers\n").splitlines()[0].strip() == "2 workers"

    # The scripts see each target as the main thread last published it.
    for n, path in ((1, seen[0]), (2, seen[1])):
        ip = farm.targets[n - 1].ip
        assert wait_for(lambda: os.path.exists(path) and
                        open(path).read() == "%d %s arp:up,ping:up,script:up\n" % (n, ip),
                        10, 0.2), open(path).read() if os.path.exists(path) else None

    clients = farm.client_addrs(8)
    end = time.monotonic() + SECONDS
    served, rounds = 0, 0
    while time.monotonic() < end and rounds < 200:
        for src in clients:
            served += farm.get(src) in ("t1", "t2")
        # Target 2 goes down and comes back; `show target 2` evaluates it
        # (past the first minute the tick does so only twice a minute), and
        # the alert thread runs both commands.
        if rounds == 2:
            daemon.ask("disable target 2\n")
            daemon.ask("show target 2\n")
            assert "5 target 2 down (disabled)" in daemon.ask("show log\n")
        if rounds == 4:
            daemon.ask("enable target 2\n")
        # Workers come and go; their tables are read while they wait.
        if rounds == 3:
            daemon.ask("set workers 3\n")
        if rounds == 6:
            daemon.ask("set workers 2\n")
        for command in ("show targets\n", "show target 2\n", "show log\n", "show uptime\n",
                        "show sessions\n", "show workers\n", "show drops\n"):
            daemon.ask(command)
        rounds += 1
    assert served >= 0.9 * rounds * len(clients), (served, rounds)

    assert wait_for(lambda: target_status(daemon, 2).startswith("operational"), 10, 0.5)
    text = lambda: open(alerts).read() if os.path.exists(alerts) else ""
    # Each command runs with the text captured at the latest transition of
    # its kind: the target may flap once more while its old ping ages out.
    # Each target has its own alert thread, so target 1's lines may fall
    # between target 2's: only target 2's own order is checked.
    lines = lambda: [l for l in text().splitlines() if l.split()[1:2] == ["2"]]
    assert wait_for(lambda: any(a.startswith("down 2 ") and b.startswith("up 2 arp:up,ping:up")
                                for a, b in zip(lines(), lines()[1:])), 25, 0.5), text()
    assert "script target 1 returned 0" in daemon.ask("show log\n")
