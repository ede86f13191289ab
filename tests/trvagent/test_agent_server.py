"""Server mode of the real program: the wire, the values, the process."""
import os
import signal
import socket
import struct
import subprocess
import time

import pytest

from conftest import AGENT, free_udp_port, load_figures, query, run, value_of


@pytest.mark.parametrize("length", [0, 1, 2, 3, 64, 1500])
def test_every_query_length_gets_six_bytes(agent, length):
    agent.start("-f")
    payload = bytes([0x01, 0x2C] + [0xAA] * 1498)[:length]
    reply = query(agent.port, payload)
    assert reply is not None and len(reply) == 6
    want_id = payload[:2] if length >= 2 else b"\x00\x00"
    assert reply[:2] == want_id
    assert value_of(reply) >= 1


def test_short_query_does_not_echo_an_earlier_one(agent):
    agent.start("-f")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        assert query(agent.port, b"\x12\x34" + b"\xee" * 62, sock=s)[:2] == b"\x12\x34"
        assert query(agent.port, b"\x56", sock=s)[:2] == b"\x00\x00"
        assert query(agent.port, b"", sock=s)[:2] == b"\x00\x00"


def test_last_average_option_wins_and_debug_lines(agent):
    agent.start("-1", "-2", "-0", "-d")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        before = load_figures()[0]
        reply = query(agent.port, b"\x00\x07\x00", sock=s)
        after = load_figures()[0]
        src = s.getsockname()[1]
    value = value_of(reply)
    assert value in (before, after)
    err = agent.stop()
    assert err.startswith("we will listen on port %d\n" % agent.port)
    assert ("packet from 127.0.0.1:%d (3 bytes) target 7\n"
            "1-minute system-load: " % src) in err
    assert err.endswith("about to return %d\n" % value)


def test_foreground_alone_is_silent(agent):
    agent.start("-f")
    assert query(agent.port) is not None
    assert agent.proc.poll() is None
    assert agent.stop() == ""


def test_many_source_ports_at_a_high_rate(agent):
    agent.start("-f")
    socks = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(50)]
    try:
        for s in socks:
            s.settimeout(2)
        for rnd in range(40):
            for i, s in enumerate(socks):
                s.sendto(struct.pack("!H", rnd * 50 + i), ("127.0.0.1", agent.port))
            for i, s in enumerate(socks):
                reply = s.recv(64)
                assert struct.unpack("!H", reply[:2])[0] == rnd * 50 + i
                assert value_of(reply) >= 1
    finally:
        for s in socks:
            s.close()
    assert agent.proc.poll() is None


@pytest.mark.parametrize("command,value", [
    ("printf '  42abc\\n'", 42),
    ("echo abc", 0),
    ("echo -5", -5),
])
def test_command_value(agent, command, value):
    agent.start("-f", "-c", command)
    reply = query(agent.port, b"\x00\x03")
    assert reply[:2] == b"\x00\x03" and value_of(reply) == value
    if value == -5:
        assert reply[2:] == b"\xff\xff\xff\xfb"


def test_command_printing_nothing_ends_the_agent(agent):
    agent.start("-f", "-c", "true")
    assert query(agent.port) is None
    assert agent.proc.wait(timeout=5) == 71
    assert agent.proc.stderr.read() == b"error fgets()\n"


def test_command_that_never_ends_stalls_without_a_crash(agent):
    agent.start("-f", "-c", "sleep 30")
    assert query(agent.port, timeout=1.5) is None
    assert agent.proc.poll() is None


def test_detaches_into_the_background():
    port = free_udp_port()
    r = run(port)
    assert r.returncode == 0 and r.stdout == b"" and r.stderr == b""
    pid = None
    try:
        for _ in range(100):
            pid = find_agent(port)
            if pid:
                break
            time.sleep(0.02)
        assert pid, "detached agent not found"
        assert query(port) is not None
        assert os.getpgid(pid) == pid
        assert os.readlink("/proc/%d/cwd" % pid) == "/"
        for fd in (0, 1, 2):
            assert os.readlink("/proc/%d/fd/%d" % (pid, fd)) == "/dev/null"
    finally:
        if pid:
            os.kill(pid, signal.SIGKILL)


def find_agent(port):
    """The pid of the detached agent this test started on `port`."""
    want = [AGENT.encode(), str(port).encode()]
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                if f.read().split(b"\0")[:-1] == want:
                    return int(name)
        except OSError:
            pass
    return None


def udp_service():
    """A UDP service above 1023 from the services database whose port is free."""
    for name in ("openvpn", "radius", "l2f", "nut", "iax", "nfs"):
        try:
            port = socket.getservbyname(name, "udp")
        except OSError:
            continue
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        return name, port
    pytest.skip("no free UDP service port in the services database")


def test_port_as_service_name(agent):
    name, port = udp_service()
    agent.proc = subprocess.Popen([AGENT, "-f", name], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, start_new_session=True)
    agent.port = port
    agent.wait_ready()
    assert query(port) is not None


@pytest.mark.parametrize("args,status,err", [
    (["nosuchservice"], 64, "error: invalid port specifier\n"),
    (["-b", "no.such.host.invalid", "PORT"], 64,
     "unknown or invalid address [no.such.host.invalid]\n"),
    (["-b", "192.0.2.1", "PORT"], 71, "bind: Cannot assign requested address\n"),
])
def test_startup_errors(args, status, err):
    port = str(free_udp_port())
    r = run(*[port if a == "PORT" else a for a in args])
    assert (r.returncode, r.stderr.decode(), r.stdout) == (status, err, b"")
