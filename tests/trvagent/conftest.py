"""Runs the real `trvagent` of the build on loopback.

Every agent a test starts runs in its own session, and the whole group (the
agent and any command it started) is killed when the test ends.
"""
import os
import signal
import socket
import struct
import subprocess
import time

import pytest

AGENT = os.environ.get("TRVAGENT_BIN", "trvagent")


def run(*args, timeout=10):
    """Runs trvagent to its end; returns the completed process."""
    return subprocess.run([AGENT, *map(str, args)], capture_output=True, timeout=timeout)


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def query(port, payload=b"\x00\x01", timeout=1.0, sock=None):
    """Sends one datagram to the agent; returns the reply bytes, or None."""
    own = sock is None
    if own:
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        sock.settimeout(timeout)
        sock.sendto(payload, ("127.0.0.1", port))
        try:
            data, peer = sock.recvfrom(2048)
        except socket.timeout:
            return None
        assert peer == ("127.0.0.1", port)
        return data
    finally:
        if own:
            sock.close()


def value_of(reply):
    assert len(reply) == 6, reply
    return struct.unpack("!i", reply[2:])[0]


def load_figures():
    """The three averages of this host as the agent reports them.

    Read through the C library as the agent does: /proc/loadavg shows them
    rounded to two decimals, the C library may take the exact figures.
    """
    return [max(1, int(x * 100 + 1e-6)) for x in os.getloadavg()]


class Agent:
    """A trvagent started in the foreground on its own free port."""

    def __init__(self):
        self.proc = None
        self.port = None

    def start(self, *opts, port=None, wait=True):
        self.port = port or free_udp_port()
        self.proc = subprocess.Popen([AGENT, *map(str, opts), str(self.port)],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     start_new_session=True)
        if wait:
            self.wait_ready()
        return self

    def wait_ready(self):
        """Waits until the socket is bound (the port is then taken)."""
        deadline = time.time() + 5
        while time.time() < deadline:
            assert self.proc.poll() is None, self.proc.stderr.read()
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                try:
                    s.bind(("127.0.0.1", self.port))
                except OSError:
                    return
            time.sleep(0.01)
        raise AssertionError("agent did not bind port %d" % self.port)

    def stop(self):
        """Kills the agent's group; returns what it wrote on standard error."""
        if self.proc is None:
            return ""
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        _, err = self.proc.communicate(timeout=5)
        self.proc = None
        return err.decode(errors="replace")


@pytest.fixture
def agent():
    a = Agent()
    yield a
    a.stop()
