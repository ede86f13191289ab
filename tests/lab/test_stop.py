"""How the daemon leaves, and how its VRRP instance leaves with its network.
The balancer is the VRRP master of a pair whose backup is keepalived; the
links keep the kernel's offloads; the daemon turns off only large receive
offload, which a veth does not have, so the others stay as they were.

    lb    trv on v0, network 1 10.9.0.0/24 (real 10.9.0.2, shared 10.9.0.1),
          VRID 7, priority 200, a traffic dump of v0 running
    ka    keepalived on eth0 (10.9.0.3), priority 100

`trv stop` (SIGHUP) and SIGTERM end the daemon as the `stop` command does:
the master resigns, so keepalived takes over at once instead of after three
silent seconds; the dump's files end with whole records; the offloads are
back as they were. Disabling the VRRP network resigns the same way, and
enabling it again brings the instance back.
"""
import os
import signal
import subprocess
import time

import pytest

from lab import network_conf, sh, wait_for
from trvproc import TRV, trv
from test_vrrp_peer import SHARED, VRID, keepalived, trv_state

# A takeover after a resignation takes keepalived its skew time (about 0.6 s
# at priority 100); without one it waits three advertisements more.
TAKEOVER = 1.5
FEATURES = ("tcp-segmentation-offload", "generic-segmentation-offload",
            "generic-receive-offload", "large-receive-offload")


def offloads(lab):
    """The offload settings of the balancer's interface, by feature."""
    text = sh("ethtool", "-k", "v0", ns=lab.balancer()).stdout.decode()
    found = {}
    for line in text.splitlines():
        name, _, value = line.strip().partition(":")
        if name in FEATURES:
            found[name] = value.split()[0]
    return found


def master_with_backup(lab, daemon):
    """trv MASTER, keepalived BACKUP; returns keepalived's state function and
    the offloads of v0 before the daemon took it."""
    lab.keep_offloads = True
    ka = lab.host("ka", "v0", "10.9.0.3/24")
    before = offloads(lab)
    daemon.write_conf("interface v0\nset vrrppreempt 1\n" +
                      "vrrp {\nvrid %d\npriority 200\nnetwork 1\n}\n" % VRID +
                      network_conf(1, "10.9.0.0/24", ["v0"], real="10.9.0.2", virt=SHARED))
    daemon.start(netns=lab.balancer())
    assert wait_for(lambda: trv_state(daemon) == "MASTER", 10, 0.2), daemon.ask("show vrrp\n")
    _, ka_state = keepalived(lab, ka.ns, 100)
    assert wait_for(lambda: ka_state() == "BACKUP", 10, 0.2), ka_state()
    return ka_state, before


def running(pid):
    """The process exists and has not ended: a daemon that has ended stays
    a zombie until the namespace's init collects it."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def pcap_complete(path):
    """capinfos reads the file to its end without finding it cut short."""
    r = subprocess.run(["capinfos", "-c", path], capture_output=True, timeout=30)
    return r.returncode == 0 and b"cut short" not in r.stderr, r


@pytest.mark.parametrize("how", ["trv stop", "SIGTERM"])
def test_a_signal_ends_the_daemon_as_stop_does(lab, daemon, how):
    ka_state, before = master_with_backup(lab, daemon)
    # Receive aggregation and segmentation stay on while the daemon runs.
    assert offloads(lab) == before, before
    dumps = os.path.join(lab.tmp, "dump")
    os.mkdir(dumps)
    assert "ERROR" not in daemon.ask("dump v0 %s\n" % dumps)
    time.sleep(1.5)  # advertisements into the dump
    pid = daemon.pid()

    began = time.monotonic()
    if how == "trv stop":
        stopper = subprocess.Popen([TRV, "stop", str(daemon.number)], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
    else:
        os.kill(pid, signal.SIGTERM)
    ended = took = None
    while time.monotonic() - began < 5 and (ended is None or took is None):
        if ended is None and not running(pid):
            ended = time.monotonic() - began
        if took is None and ka_state() == "MASTER":
            took = time.monotonic() - began
        time.sleep(0.01)
    print("\n%s: daemon gone after %s s, keepalived MASTER after %s s" % (how, ended, took))
    assert took is not None and took < TAKEOVER, took
    # `trv stop` looks again after one second.
    assert ended is not None and ended < 1.0, ended
    if how == "trv stop":
        out, _ = stopper.communicate(timeout=10)
        assert out.decode() == "Torvane: shutdown of instance %d PID %d complete\n" % (
            daemon.number, pid)

    assert offloads(lab) == before
    files = sorted(os.path.join(dumps, n) for n in os.listdir(dumps))
    assert files
    for f in files:
        ok, r = pcap_complete(f)
        assert ok, r
    # The instance files stay; a stale pair reads as not running.
    assert daemon.pid() == pid
    assert "not running" in trv("status", daemon.number).stdout.decode()


def test_the_instance_follows_its_network(lab, daemon):
    ka_state, _ = master_with_backup(lab, daemon)

    began = time.monotonic()
    daemon.ask("disable network 1\n")
    assert wait_for(lambda: ka_state() == "MASTER", 5, 0.02), ka_state()
    took = time.monotonic() - began
    print("\ndisable network: keepalived MASTER %.3f s after the command" % took)
    assert took < TAKEOVER, took
    assert daemon.ask("show vrrp\n").startswith("  state     OFF\n")
    # A node off its network claims nothing: keepalived stays master.
    assert not wait_for(lambda: ka_state() != "MASTER", 5, 0.2)

    daemon.ask("enable network 1\n")
    assert trv_state(daemon) in ("BACKUP", "MASTER")
    # At the higher priority, with preemption, it takes the pair back.
    assert wait_for(lambda: trv_state(daemon) == "MASTER", 8, 0.2), daemon.ask("show vrrp\n")
    assert wait_for(lambda: ka_state() == "BACKUP", 5, 0.1), ka_state()
