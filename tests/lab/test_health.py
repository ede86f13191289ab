"""Health checks against a real host: each check follows what the host
really does (answering pings, running nginx, its agent's figure), the
target's transitions are logged and run its alerts, and the gateway's checks
show in `show gateway`.

The tick evaluates every target on every even second of the daemon's first
minute, and `show target` whenever it is asked; the tests run well inside that
minute, so a transition shows about as soon as a check's timeout has passed."""
import os
import re

import pytest

from lab import network_conf, target_status, wait_for

REAL, VIRT = "198.51.100.2", "198.51.100.1"
AGENT_PORT = 7000


@pytest.fixture
def h1(lab):
    return lab.host("h1", "lb1", "198.51.100.10/24", gateway=VIRT)


def start(lab, daemon, *lines):
    daemon.write_conf("interface lb1\n" +
                      network_conf(1, "198.51.100.0/24", ["lb1"], real=REAL, virt=VIRT) +
                      "".join(line + "\n" for line in lines))
    daemon.start(netns=lab.balancer())


# (check setting, how the host passes it, its up text, how the host fails it,
# its down text)
CHECKS = [
    ("ping 1,3", lambda h: None, "ping:up",
     lambda h: h.sysctl("net.ipv4.icmp_echo_ignore_all=1"), "ping:down"),
    ("tcpopen 80,1,3", lambda h: h.nginx(), "tcpopen:up",
     lambda h: h.stop_nginx(), "tcpopen:down"),
    ("agent %d,1,3" % AGENT_PORT, lambda h: h.agent(AGENT_PORT, 42), "agent:42",
     lambda h: h.agent(AGENT_PORT, 0), "agent:down"),
]


@pytest.mark.parametrize("check,serve,up,fail,down", CHECKS,
                         ids=[c[0].split()[0] for c in CHECKS])
def test_check_follows_the_host(lab, daemon, h1, check, serve, up, fail, down):
    alert = os.path.join(lab.tmp, "alert")
    upalert = os.path.join(lab.tmp, "upalert")
    serve(h1)
    start(lab, daemon,
          "target 1 {", "ipaddr %s" % h1.ip, check,
          'alert "echo $status$ > %s"' % alert, 'upalert "echo $status$ > %s"' % upalert,
          "}", "commit target 1")

    # Only the log is watched for the transitions: it is the tick that
    # evaluates.
    def logged(line):
        return wait_for(lambda: line in daemon.ask("show log\n"), 10, 0.2)

    assert logged("target 1 operational (arp:up,%s)" % up)
    assert target_status(daemon, 1) == "operational (arp:up,%s)" % up
    fail(h1)
    # the last success ages out after the check's 3 s timeout
    assert logged("target 1 down (arp:up,%s)" % down)
    assert target_status(daemon, 1) == "down (arp:up,%s)" % down
    assert re.search(r"^ +1 198\.51\.100\.10 .* down +$", daemon.ask("show targets\n"), re.M)

    # the alert thread serves both transitions within its 10 s cycle
    def written(path):
        return os.path.exists(path) and open(path).read()
    assert wait_for(lambda: written(alert) and written(upalert), 25, 0.2)
    assert open(upalert).read() == "arp:up,%s\n" % up
    assert open(alert).read() == "arp:up,%s\n" % down


def test_agent_figure_is_followed(lab, daemon, h1):
    h1.agent(AGENT_PORT, 42)
    start(lab, daemon, "target 1 {", "ipaddr %s" % h1.ip, "agent %d,1,3" % AGENT_PORT, "}",
          "commit target 1")
    assert wait_for(lambda: "  agent     42\n" in daemon.ask("show target 1\n"), 10, 0.2)
    h1.agent(AGENT_PORT, 7)
    assert wait_for(lambda: "  agent     7\n" in daemon.ask("show target 1\n"), 5, 0.2)
    assert target_status(daemon, 1) == "operational (arp:up,agent:7)"


def test_gateway_checks(lab, daemon, h1):
    alert = os.path.join(lab.tmp, "gateway-alert")
    start(lab, daemon, "gateway {", "ipaddr %s" % h1.ip, "ping 1,3", "arp 1,3",
          "alert \"echo '$status$' > %s\"" % alert, "}")

    def shown():
        return daemon.ask("show gateway\n")

    up = ("       ipaddr: %s\n total status: operational\n"
          "  ping status: up\n   arp status: up\n" % h1.ip)
    assert wait_for(lambda: up in shown(), 10, 0.2), shown()
    assert "gateway operational" in daemon.ask("show log\n")
    # a check that never succeeded counts as up until its timeout has
    # passed since the start; past it, "up" needs real answers
    assert wait_for(lambda: int(daemon.ask("show uptime\n").split()[3]) > 3, 10, 0.2)
    assert up in shown()

    h1.sysctl("net.ipv4.icmp_echo_ignore_all=1")
    assert wait_for(lambda: "  ping status: timeout\n   arp status: up\n" in shown(), 10, 0.2)
    assert " total status: down\n" in shown()
    assert "gateway down" in daemon.ask("show log\n")
    # gateway alerts get no placeholders replaced
    assert wait_for(lambda: os.path.exists(alert) and open(alert).read() == "$status$\n", 5)

    h1.sh("ip", "link", "set", "eth0", "arp", "off")
    assert wait_for(lambda: "   arp status: timeout\n" in shown(), 10, 0.2), shown()
