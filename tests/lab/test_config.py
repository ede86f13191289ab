"""The configuration against real interfaces: attached veth ends count their
frames, enabling a network announces its addresses, and script checks and
alerts run real commands."""
import os
import re
import tempfile

from lab import Capture, sh, wait_for


def lb_and_host(lab):
    """The balancer's namespace and one host joined to it by a veth pair."""
    lb = lab.ns("lb")
    host = lab.ns("h1")
    lab.link(lb, "lb1", host, "h1eth")
    lab.addr(host, "h1eth", "198.51.100.50/24")
    return lb, host


def test_attached_interface_counts_frames(lab, daemon):
    lb, host = lb_and_host(lab)
    daemon.write_conf("interface lb1\n")
    daemon.start(netns=lb)
    assert "interface lb1\n" in daemon.ask("show ifstat\n")
    # promiscuous membership was requested
    assert re.search(r"promiscuity [1-9]", sh("ip", "-d", "link", "show", "lb1",
                                                ns=lb).stdout.decode())
    sh("arping", "-c", "3", "-w", "3", "-I", "h1eth", "198.51.100.99", ns=host, check=False)
    stat = daemon.ask("show ifstat\n")
    received = int(re.search(r"received:\n    packets (\d+)", stat).group(1))
    assert received >= 3, stat

    # detached and attached again: the slot starts from zero
    assert "successfully detached" in daemon.ask("no interface lb1\n")
    assert "successfully attached" in daemon.ask("interface lb1\n")
    assert "received:\n    packets 0\n" in daemon.ask("show ifstat\n")
    assert "cannot open interface bogus0" in daemon.ask("interface bogus0\n")
    assert "sub-interface lb1:1 not permitted" in daemon.ask("interface lb1:1\n")


def test_enabling_a_network_sends_gratuitous_arp(lab, daemon):
    lb, host = lb_and_host(lab)
    daemon.write_conf("interface lb1\n"
                      "network 1 {\n"
                      "addr 198.51.100.0\n"
                      "mask 255.255.255.0\n"
                      "real 198.51.100.2\n"
                      "interface lb1\n"
                      "}\n"
                      "register network 1\n")
    daemon.start(netns=lb)
    # tcpdump says "listening on" once it captures; promiscuity alone came
    # too early now and then, and the one announcement went unseen
    cap = Capture(lab, host, "h1eth", ("arp",))
    assert daemon.ask("enable network 1\n").count("ERROR") == 0
    assert wait_for(lambda: any(f[6:12] == bytes.fromhex("0600c6336402") and
                                f[28:32] == bytes([198, 51, 100, 2]) for f in cap.frames()), 10)


def test_script_check_and_alert(lab, daemon):
    lb, _ = lb_and_host(lab)
    with tempfile.TemporaryDirectory() as tmp:
        flag = os.path.join(tmp, "up")
        alert = os.path.join(tmp, "alert")
        open(flag, "w").close()
        daemon.write_conf(
            "target 1 {\n"
            "ipaddr 198.51.100.60\n"
            "loopback enable\n"
            'script "test -f %s",1,3\n'
            'alert "echo $target$ $status$ > %s"\n'
            "}\n"
            "commit target 1\n" % (flag, alert))
        daemon.start(netns=lb)

        def status():
            return re.search(r"status +(\S+)", daemon.ask("show target 1\n")).group(1)

        assert wait_for(lambda: status() == "operational", 10)
        os.unlink(flag)
        assert wait_for(lambda: status() == "down", 10)
        # the alert thread serves the down transition within its 10 s cycle
        assert wait_for(lambda: os.path.exists(alert) and open(alert).read(), 15)
        assert open(alert).read() == "1 arp:up,script:down\n"
        log = daemon.ask("show log\n")
        assert "target 1 down (arp:up,script:down)" in log
