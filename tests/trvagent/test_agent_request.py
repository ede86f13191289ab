"""Request mode and the command line of the real program."""
import socket
import threading
import time

import pytest

from conftest import free_udp_port, run

USAGE = "\n".join([
    "",
    "  $Revision: 1.44 $",
    "",
    "  usage:",
    "    server            trvagent <options>    port",
    "    request (test)    trvagent <options> -r address:port",
    "  options:",
    "    -0                return 1 minute load avg    (server,default)",
    "    -1                return 5 minute load avg    (server)",
    "    -2                return 15 minute load avg   (server)",
    "    -f                stay in foreground          (server)",
    "    -b <address>      specify bind address        (both)",
    "    -c <command>      specify command             (server)",
    "    -d                enable debug and foreground (both)",
    "    -t <targetid>     specify targetid            (request)",
    "",
]) + "\n"


def test_request_against_a_live_agent(agent):
    agent.start("-f", "-c", "echo 77")
    r = run("-t", "5", "-r", "127.0.0.1:%d" % agent.port)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"target id: 5 value: 77\n", b"")


def test_request_debug_listens_on_port_zero(agent):
    agent.start("-f")
    r = run("-d", "-r", "localhost:%d" % agent.port)
    assert r.returncode == 0
    assert r.stderr == b"we will listen on port 0\n"
    assert r.stdout.startswith(b"target id: 0 value: ")


def test_request_against_a_silent_port_times_out():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as silent:
        silent.bind(("127.0.0.1", 0))
        started = time.monotonic()
        r = run("-r", "127.0.0.1:%d" % silent.getsockname()[1])
        waited = time.monotonic() - started
    assert (r.returncode, r.stdout, r.stderr) == (0, b"*timeout*\n", b"")
    assert waited >= 0.95


def test_request_reports_a_reply_of_the_wrong_length():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as peer:
        peer.bind(("127.0.0.1", 0))
        peer.settimeout(5)

        def answer():
            data, sender = peer.recvfrom(64)
            peer.sendto(data + b"\x00", sender)

        t = threading.Thread(target=answer)
        t.start()
        r = run("-t", "9", "-r", "127.0.0.1:%d" % peer.getsockname()[1])
        t.join()
    assert (r.returncode, r.stdout) == (0, b"invalid length 3 returned\n")


@pytest.mark.parametrize("args,message", [
    ([], ""),
    (["5000", "5001"], ""),
    (["-x", "5000"], ""),
    (["-r", "127.0.0.1"], ""),
    (["-r", "no.such.host.invalid:5000"],
     "unknown or invalid IP address [no.such.host.invalid]\n"),
    (["-r", "127.0.0.1:nosuchservice"], "unknown or invalid port [nosuchservice]\n"),
])
def test_bad_command_lines_print_the_usage_text(args, message):
    r = run(*args)
    assert (r.returncode, r.stdout, r.stderr.decode()) == (64, b"", message + USAGE)
