"""The balancer's agent health check against Vantorel (the Linux build) on a
target host in the lab: the target is up with the agent's load figure, the
agent lists the balancer's queries on its page, and the target goes down when
the agent stops."""
import os
import re
import shutil
import signal
import sys

import pytest

HERE = os.path.dirname(__file__)
sys.path.insert(0, os.path.join(HERE, "..", "lab"))
sys.path.insert(0, os.path.join(HERE, "..", "integration"))

from conftest import LINUX_BIN, page, query  # noqa: E402
from lab import Lab, network_conf, target_status, wait_for  # noqa: E402
from trvproc import Instance  # noqa: E402

REAL, VIRT = "198.51.100.2", "198.51.100.1"
PORT, HTTP_PORT = 7000, 7001


@pytest.fixture
def lab():
    if os.geteuid() != 0:
        pytest.skip("the lab needs root for network namespaces")
    lb = Lab()
    try:
        yield lb
    finally:
        lb.close()


@pytest.fixture
def daemon():
    inst = Instance(91)
    inst.cleanup()
    yield inst
    inst.cleanup()


def shown_agent(daemon):
    m = re.search(r"^  agent +(\d+)$", daemon.ask("show target 1\n"), re.M)
    return int(m.group(1)) if m else None


def test_agent_check_follows_vantorel(lab, daemon):
    h1 = lab.host("h1", "lb1", "198.51.100.10/24", gateway=VIRT)
    home = os.path.join(lab.tmp, "vantorel")
    os.makedirs(home)
    exe = os.path.join(home, "vantorel")
    shutil.copy(LINUX_BIN, exe)
    with open(os.path.join(home, "trvagent.ini"), "w") as f:
        f.write("[Settings]\nPort=%d\nhttpPort=%d\n" % (PORT, HTTP_PORT))
    agent = lab.spawn(h1.ns, exe)
    assert wait_for(lambda: query(PORT, ns=h1.ns, timeout=0.3) is not None, 10)

    daemon.write_conf("interface lb1\n" +
                      network_conf(1, "198.51.100.0/24", ["lb1"], real=REAL, virt=VIRT) +
                      "target 1 {\nipaddr %s\nagent %d,1,3\n}\ncommit target 1\n" % (h1.ip, PORT))
    daemon.start(netns=lab.balancer())

    def up():
        value = shown_agent(daemon)
        return (value and 1 <= value <= 100 and
                target_status(daemon, 1) == "operational (arp:up,agent:%d)" % value)
    assert wait_for(up, 15, 0.2), daemon.ask("show target 1\nshow log\n")

    # Read after the balancer's figure, the page holds the reply it came from:
    # asked from the network's real address and port 30000 + target number.
    value = shown_agent(daemon)
    text = page(HTTP_PORT, ns=h1.ns)
    answered = re.findall(r"Packet from  198\.51\.100\.2:30001<br>Target: 1 - "
                          r"Return Value: (\d+)<br>", text)
    assert str(value) in answered, (value, text)

    agent.send_signal(signal.SIGTERM)
    assert agent.wait(timeout=10) == 0
    assert not os.path.exists(os.path.join(home, "CPULoad.bin"))
    assert wait_for(lambda: target_status(daemon, 1) == "down (arp:up,agent:down)", 10, 0.2), \
        daemon.ask("show target 1\nshow log\n")
