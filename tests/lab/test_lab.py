"""The lab itself: namespaces joined by veth pairs carry traffic, and the
daemon runs inside a namespace and answers its control channel there."""
import os

from lab import sh, wait_for


def test_two_hosts_ping_over_a_veth_pair(lab):
    a = lab.ns("a")
    b = lab.ns("b")
    lab.link(a, "va", b, "vb")
    lab.addr(a, "va", "10.99.0.1/24")
    lab.addr(b, "vb", "10.99.0.2/24")
    r = sh("ping", "-c", "1", "-W", "2", "10.99.0.2", ns=a, check=False)
    assert r.returncode == 0, r.stderr
    feats = sh("ethtool", "-k", "va", ns=a).stdout.decode()
    assert "generic-receive-offload: off" in feats


def test_daemon_runs_in_a_namespace(lab):
    trv = os.environ["TRV_BIN"]
    lb = lab.ns("lb")
    number = 90
    try:
        sh(trv, "start", number, ns=lb)
        assert wait_for(lambda: b"running with PID" in sh(trv, "status", number).stdout)
        pid = int(sh(trv, "status", number).stdout.split()[-1])
        assert str(pid).encode() in sh("ip", "netns", "pids", lb).stdout
    finally:
        sh(trv, "stop", number, check=False)
