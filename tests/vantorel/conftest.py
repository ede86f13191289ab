"""Runs the real Vantorel programs: the Linux build directly, the Windows
build under Wine in a prefix inside the build tree.

Each agent runs from a directory of its own (it reads trvagent.ini and writes
CPULoad.bin beside its executable) that is removed when the test ends; Wine's
prefix and its server go when the last Wine test of a file ends.
"""
import os
import shutil
import signal
import socket
import stat
import struct
import subprocess
import tempfile
import time
import urllib.request

import pytest

LINUX_BIN = os.environ.get("VANTOREL_BIN", "")
WINDOWS_EXE = os.environ.get("VANTOREL_EXE", "")
WORKDIR = os.environ.get("VANTOREL_WORKDIR", tempfile.gettempdir())
WINEPREFIX = os.environ.get("VANTOREL_WINEPREFIX", os.path.join(WORKDIR, "wineprefix"))


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def netns_exec(ns):
    return ["ip", "netns", "exec", ns] if ns else []


def query(port, payload=b"\x00\x07", timeout=1.0, ns=None):
    """One agent query on loopback; the reply bytes, or None."""
    if ns:
        code = ("import socket,sys\n"
                "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.settimeout(%r)\n"
                "s.sendto(bytes.fromhex(%r),('127.0.0.1',%d))\n"
                "try: print(s.recvfrom(64)[0].hex())\n"
                "except socket.timeout: pass\n" % (timeout, payload.hex(), port))
        out = subprocess.run(netns_exec(ns) + ["/usr/bin/python3", "-c", code],
                             capture_output=True, timeout=timeout + 10).stdout.strip()
        return bytes.fromhex(out.decode()) if out else None
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(payload, ("127.0.0.1", port))
        try:
            data, peer = s.recvfrom(2048)
        except socket.timeout:
            return None
        assert peer == ("127.0.0.1", port)
        return data


def value_of(reply):
    assert reply is not None and len(reply) == 6, reply
    return struct.unpack("!i", reply[2:])[0]


def page(port, ns=None, timeout=5):
    url = "http://127.0.0.1:%d/some/path" % port
    if ns:
        return subprocess.run(netns_exec(ns) + ["curl", "-s", "-f", "--max-time", str(timeout), url],
                              capture_output=True, timeout=timeout + 10, check=True).stdout.decode()
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.read().decode()


def wait_for(predicate, seconds, step=0.1):
    deadline = time.time() + seconds
    while True:
        result = predicate()
        if result or time.time() > deadline:
            return result
        time.sleep(step)


class Wine:
    """Wine with its prefix in the build tree; nothing goes to $HOME."""

    def __init__(self):
        self.prefix = WINEPREFIX
        self.home = self.prefix + "-home"
        self.env = dict(os.environ, WINEPREFIX=self.prefix, HOME=self.home, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d")
        for var in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                    "XDG_CACHE_HOME"):
            self.env.pop(var, None)

    def run(self, *args, timeout=120, check=True):
        """Runs a Windows program to its end. Its output goes through files:
        the system processes that Wine starts on the way inherit them, and
        would hold pipes open."""
        self.server()
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            proc = subprocess.Popen(["wine", *args], env=self.env, stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=err)
            try:
                proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
                raise
            out.seek(0)
            err.seek(0)
            r = subprocess.CompletedProcess(proc.args, proc.returncode, out.read(), err.read())
        if check:
            r.check_returncode()
        return r

    def start(self):
        self.stop()
        shutil.rmtree(self.prefix, ignore_errors=True)
        shutil.rmtree(self.home, ignore_errors=True)
        os.makedirs(self.home)
        subprocess.run(["wineboot", "-i"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
        self.server()

    def server(self, ns=None):
        """Makes the prefix's server run in namespace `ns`. Wine's server
        opens the sockets of its programs, so they are in its namespace, not
        in the program's. It stays when no program runs, since Wine ends its
        services then and sc exits at once."""
        if getattr(self, "ns", "unset") == ns:
            return
        subprocess.run(["wineserver", "-k"], env=self.env, capture_output=True, timeout=30)
        subprocess.run(["wineserver", "-w"], env=self.env, capture_output=True, timeout=30)
        subprocess.run(netns_exec(ns) + ["wineserver", "-p"], env=self.env, timeout=30,
                       check=True)
        self.ns = ns

    def stop(self):
        if not os.path.isdir(self.prefix):
            return
        info = os.stat(self.prefix)
        subprocess.run(["wineserver", "-k"], env=self.env, capture_output=True, timeout=30)
        subprocess.run(["wineserver", "-w"], env=self.env, capture_output=True, timeout=30)
        # the server's socket directory of this prefix
        shutil.rmtree("/tmp/.wine-%d/server-%x-%x" % (os.getuid(), info.st_dev, info.st_ino),
                      ignore_errors=True)

    def close(self):
        self.stop()
        shutil.rmtree(self.prefix, ignore_errors=True)
        shutil.rmtree(self.home, ignore_errors=True)


class Agent:
    """One agent program in a directory of its own, in the foreground."""

    def __init__(self, build, wine=None):
        self.build = build
        self.wine = wine
        self.dir = tempfile.mkdtemp(prefix="vantorel-", dir=WORKDIR)
        name = "vantorel.exe" if build == "windows" else "vantorel"
        self.exe = os.path.join(self.dir, name)
        shutil.copy(WINDOWS_EXE if build == "windows" else LINUX_BIN, self.exe)
        os.chmod(self.exe, os.stat(self.exe).st_mode | stat.S_IXUSR)
        self.proc = None
        self.out = None

    def path(self, name):
        return os.path.join(self.dir, name)

    def windows_path(self):
        return "Z:" + self.exe.replace("/", "\\")

    def write_ini(self, text):
        with open(self.path("trvagent.ini"), "w", newline="") as f:
            f.write(text)

    def ini_ports(self):
        self.port, self.http_port = free_port(socket.SOCK_DGRAM), free_port(socket.SOCK_STREAM)
        self.write_ini("[Settings]\r\nPort=%d\r\nhttpPort=%d\r\n" % (self.port, self.http_port))

    def start(self, ns=None):
        """Starts it in the foreground and waits for the line that says it
        listens; returns that line."""
        cmd = [self.exe]
        if self.wine:
            self.wine.server(ns)
            cmd = ["wine", self.exe, "-f"]
        self.out = open(self.path("output"), "w+b")
        self.proc = subprocess.Popen(netns_exec(ns) + cmd, stdin=subprocess.DEVNULL,
                                     stdout=self.out, stderr=subprocess.STDOUT,
                                     env=self.wine.env if self.wine else None,
                                     start_new_session=True)
        line = wait_for(lambda: self.output().partition("\n")[0] if "\n" in self.output()
                        else self.proc.poll() is not None and self.output(), 60)
        assert line and "agent on UDP port" in line, self.output()
        return line

    def output(self):
        return open(self.path("output"), errors="replace").read()

    def interrupt(self):
        """Ctrl+C; returns the exit status."""
        self.proc.send_signal(signal.SIGINT)
        return self.proc.wait(timeout=30)

    def close(self):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=10)
        if self.out:
            self.out.close()
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture(scope="module")
def wine():
    if not WINDOWS_EXE:
        pytest.skip("no Windows build of Vantorel (x86_64-w64-mingw32-g++-posix missing; "
                    "scripts/deps installs it)")
    if shutil.which("wine") is None or shutil.which("wineserver") is None:
        pytest.skip("Wine is not installed (scripts/deps installs it): "
                    "the Windows build is not run")
    w = Wine()
    w.start()
    try:
        yield w
    finally:
        w.close()


@pytest.fixture(params=["linux", "windows"])
def agent(request):
    """The agent of each build; the Windows one under Wine."""
    if request.param == "linux":
        a = Agent("linux")
    else:
        a = Agent("windows", request.getfixturevalue("wine"))
    try:
        yield a
    finally:
        a.close()


@pytest.fixture
def netns():
    """A network namespace with only loopback, for the default ports."""
    if os.geteuid() != 0:
        pytest.skip("a network namespace needs root")
    name = "vantorel%d" % os.getpid()
    subprocess.run(["ip", "netns", "del", name], capture_output=True)
    subprocess.run(["ip", "netns", "add", name], check=True)
    try:
        subprocess.run(["ip", "-n", name, "link", "set", "lo", "up"], check=True)
        yield name
    finally:
        subprocess.run(["ip", "netns", "del", name], capture_output=True)
