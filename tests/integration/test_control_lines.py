"""Command lines through the real control pipes and configuration file: a
line is run whole or not at all, and a client session leaves nothing behind
for the next one (an open block, an unfinished line)."""
import os
import select
import signal
import subprocess
import time

import pytest

from conftest import TRV
from ptyclient import PtyClient

LIMIT = 32766  # the longest line of the control channel: what the editor holds
CONF_LIMIT = 1022  # the longest line of the configuration file


def padded(line, length):
    return line + " " * (length - len(line))


@pytest.mark.parametrize("text, answer", [
    # 35 983 characters held back, then the tail ran as a command of its own
    ("remark " + "x" * 35983 + " hostname injected\nhostname next\n",
     "  ERROR: line too long: 36008 characters, at most %d\ntrv# next# " % LIMIT),
    (padded("hostname over", LIMIT + 1) + "\nhostname next\n",
     "  ERROR: line too long: %d characters, at most %d\ntrv# next# " % (LIMIT + 1, LIMIT)),
    (padded("hostname limit", LIMIT) + "\n", "limit# "),
])
def test_overlong_control_line_is_refused_whole(instance, text, answer):
    instance.start()
    assert instance.ask(text) == answer
    assert "remark" not in instance.ask("show conf\n")


def test_overlong_configuration_line_is_refused_with_its_line_number(instance):
    # The old reader cut line 3 after 1022 characters and ran its tail.
    instance.write_conf("hostname lab\nset natscan 3\nremark " + "x" * (CONF_LIMIT - 7) +
                        "hostname injected\n" + padded("set arplookup 20", CONF_LIMIT) + "\n")
    instance.start()
    log = instance.ask("show log\n")
    assert ("3 ERROR %s line 3: line too long: %d characters, at most %d"
            % (instance.conf, CONF_LIMIT + 17, CONF_LIMIT)) in log
    assert instance.ask("show parameters\n").split("arplookup")[1].split()[3] == "20"
    assert instance.ask("\n").endswith("lab# ")


def read_until(proc, pattern, timeout=10):
    """What the client printed up to `pattern` (bounded wait)."""
    seen, deadline = b"", time.monotonic() + timeout
    while pattern not in seen:
        left = deadline - time.monotonic()
        assert left > 0, seen
        ready, _, _ = select.select([proc.stdout], [], [], left)
        if ready:
            chunk = os.read(proc.stdout.fileno(), 4096)
            assert chunk, seen
            seen += chunk
    return seen


def piped(instance):
    # The last line has no line end; the client used to wait for ever.
    began = time.monotonic()
    r = instance.control(b"server 7 {\nipaddr 10.214.0.77", timeout=20)
    assert r.returncode == 0 and time.monotonic() - began < 10
    assert r.stdout == b"trv+ trv+ "


def killed(instance):
    proc = subprocess.Popen([TRV, "control", str(instance.number)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        proc.stdin.write(b"server 7 {\nipaddr 10.214.0.77\nhostname ha")
        proc.stdin.flush()
        read_until(proc, b"trv+ trv+ ")
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=10)
        proc.stdin.close()
        proc.stdout.close()


def interrupted(instance):
    with PtyClient(TRV, "control", instance.number) as client:
        client.expect(b"# ")
        client.send(b"server 7 {\n")
        client.expect(b"trv+ ")
        client.send(b"ipaddr 10.214.0.77\n")
        client.expect(b"trv+ ")
        client.send(b"\x03")
        client.expect(b"... interrupt")
        assert client.wait() == 0


def on_aux_channel(instance):
    r = subprocess.run([TRV, "auxctl", str(instance.number)],
                       input=b"server 7 {\nipaddr 10.214.0.77\n", capture_output=True,
                       timeout=20)
    assert r.returncode == 0 and r.stdout == b"trv+ trv+ "


def in_configuration(instance):
    pass  # the file below ends inside the block


@pytest.mark.parametrize("first", [piped, killed, interrupted, on_aux_channel,
                                   in_configuration])
def test_block_left_open_ends_with_its_session(instance, first):
    instance.write_conf("server 7 {\nipaddr 10.214.0.77\n" if first is in_configuration
                        else "\n")
    instance.start()
    first(instance)
    # The next session's lines run as themselves, outside any block.
    assert instance.ask("hostname next\n") == "next# "
    assert instance.ask("\n") == "next# "
