"""The balancer as one node of a VRRP version 2 pair whose other node is a
standard router: keepalived, in the foreground in a namespace of its own on
the same segment, with the same VRID and virtual address, no authentication
and an advertisement every second; its notify script records its states.

    lb    trv on interface v0, network 1 10.9.0.0/24 (real 10.9.0.2, the
          shared virtual address 10.9.0.1), VRID 7
    ka    keepalived on eth0 (10.9.0.3)
"""
import os
import subprocess

from lab import network_conf, sh, wait_for

VRID = 7
SHARED = "10.9.0.1"


def keepalived(lab, ns, priority):
    """Starts keepalived; returns (process, function giving its state). The
    state is read off its interface, where a master holds the shared
    address: the notify script runs in a process of its own for each
    change, so two quick changes may record their lines out of order."""
    states = os.path.join(lab.tmp, "ka-states")
    notify = os.path.join(lab.tmp, "ka-notify")
    with open(notify, "w") as f:
        f.write("#!/bin/sh\necho \"$3\" >> %s\n" % states)
    os.chmod(notify, 0o755)
    conf = os.path.join(lab.tmp, "keepalived.conf")
    with open(conf, "w") as f:
        f.write("global_defs {\n vrrp_version 2\n script_user root\n"
                " enable_script_security\n}\n"
                "vrrp_instance pair {\n state BACKUP\n interface eth0\n"
                " virtual_router_id %d\n priority %d\n advert_int 1\n"
                " virtual_ipaddress {\n  %s/24\n }\n notify %s\n}\n"
                % (VRID, priority, SHARED, notify))
    run = os.path.join(lab.tmp, "ka")
    proc = lab.spawn(ns, "keepalived", "--dont-fork", "--log-console", "--vrrp",
                     "--use-file", conf, "--pid", run + ".pid", "--vrrp_pid", run + "-vrrp.pid",
                     "--checkers_pid", run + "-checkers.pid")

    def state():
        try:
            with open(states) as f:
                recorded = f.read().split()
        except FileNotFoundError:
            recorded = []
        if not recorded:
            return None  # not yet started
        held = SHARED in sh("ip", "-4", "addr", "show", "eth0", ns=ns).stdout.decode()
        return "MASTER" if held else "BACKUP"
    return proc, state


def pair(lab, daemon, trv_priority, ka_priority, trv_first=False):
    """trv and keepalived on one segment; with `trv_first`, keepalived
    starts once trv is MASTER."""
    ka = lab.host("ka", "v0", "10.9.0.3/24")
    # Preemption as a standard router has it: a higher priority takes over.
    daemon.write_conf("interface v0\nset vrrppreempt 1\n" +
                      "vrrp {\nvrid %d\npriority %d\nnetwork 1\n}\n" % (VRID, trv_priority) +
                      network_conf(1, "10.9.0.0/24", ["v0"], real="10.9.0.2", virt=SHARED))
    capture = ka.capture("vrrp")
    daemon.start(netns=lab.balancer())
    if trv_first:
        assert wait_for(lambda: trv_state(daemon) == "MASTER", 10, 0.2), \
            daemon.ask("show vrrp\n")
    proc, state = keepalived(lab, ka.ns, ka_priority)
    return ka, proc, state, capture


def trv_state(daemon):
    return daemon.ask("show vrrp\n").split("\n")[0].split()[-1]


def test_trv_at_the_higher_priority_stays_master_until_it_stops(lab, daemon):
    ka, proc, ka_state, capture = pair(lab, daemon, 200, 100, trv_first=True)
    assert wait_for(lambda: ka_state() == "BACKUP", 10, 0.2), ka_state()
    # Several seconds as a pair: keepalived never claims the address.
    assert not wait_for(lambda: ka_state() != "BACKUP", 4, 0.2)
    assert trv_state(daemon) == "MASTER"

    # A decoder nobody here wrote reads the advertisements as valid VRRP.
    capture.stop()
    out = subprocess.run(["tshark", "-r", capture.path, "-Y", "vrrp && ip.src == 10.9.0.2",
                          "-T", "fields", "-e", "vrrp.version", "-e", "vrrp.type",
                          "-e", "vrrp.virt_rtr_id", "-e", "vrrp.prio",
                          "-e", "vrrp.checksum.status", "-e", "vrrp.ip_addr"],
                         capture_output=True, timeout=60).stdout.decode()
    rows = [line.split("\t") for line in out.splitlines() if line.strip()]
    assert len(rows) >= 3, out
    for version, kind, vrid, prio, checksum, _ in rows:
        assert (version, kind, vrid, prio) == ("2", "1", str(VRID), "200"), rows
        assert checksum == "1", rows  # verified and good
    assert any(SHARED in row[5] for row in rows), rows

    # The control channel's stop resigns: the peer takes over at once.
    daemon.ask("stop\n")
    assert wait_for(lambda: ka_state() == "MASTER", 3, 0.1), ka_state()


def test_trv_at_the_lower_priority_follows_and_takes_over_when_the_peer_goes(lab, daemon):
    ka, proc, ka_state, capture = pair(lab, daemon, 100, 200)
    assert wait_for(lambda: ka_state() == "MASTER", 10, 0.2), ka_state()
    assert wait_for(lambda: trv_state(daemon) == "BACKUP", 10, 0.2), daemon.ask("show vrrp\n")
    proc.terminate()  # keepalived resigns with priority 0 on its way out
    proc.wait(timeout=10)
    assert wait_for(lambda: trv_state(daemon) == "MASTER", 3, 0.1), daemon.ask("show vrrp\n")
    capture.stop()
