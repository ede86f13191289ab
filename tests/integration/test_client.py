"""The control client, `trv control` / `ctl` / `auxctl`, against real daemons.

Interactive sessions run on a pseudo-terminal. The prompt names the host
("hostname <name>" makes it "<name># "), which shows exactly which line the
daemon received after a sequence of editing keys.
"""
import fcntl
import os
import shutil
import signal
import subprocess
import time

import pytest

from conftest import TRV, run_path, trv
from ptyclient import PtyClient

UP, DOWN, RIGHT, LEFT = b"\x1b[A", b"\x1b[B", b"\x1b[C", b"\x1b[D"
EOF, INTR, KILL_LINE, KILL_WORD, DEL = b"\x04", b"\x03", b"\x15", b"\x17", b"\x7f"
BELL = b"\x07"


def scripted(instance, text):
    """Starts `trv control` with `text` on a pipe that is already closed."""
    r, w = os.pipe()
    try:
        os.write(w, text)
        os.close(w)
        return subprocess.Popen([TRV, "control", str(instance.number)], stdin=r,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    finally:
        os.close(r)


def session(instance, mode="control"):
    client = PtyClient(TRV, mode, instance.number)
    try:
        client.expect(b"# ")
    except BaseException:
        client.close()
        raise
    return client


def say_bye(client):
    client.send(EOF)
    client.expect(b"... bye")
    assert client.wait() == 0


def test_second_interactive_session_is_refused_and_auxctl_still_connects(instance):
    instance.start()
    with session(instance) as first:
        assert (b"Torvane: connected to instance %d PID %d" % (instance.number, instance.pid())
                in first.output)
        with PtyClient(TRV, "control", instance.number) as second:
            assert second.wait() == 75
            assert b"Torvane: interactive session already active" in second.output
        with session(instance, "auxctl") as aux:
            say_bye(aux)
        # The refused client left the first session working.
        first.send(b"hostname first\n")
        first.expect(b"first# ")
        say_bye(first)


EDITS = [
    # (keys typed, the name the daemon then shows in its prompt)
    (b"hostname amma" + LEFT * 4 + b"g" + RIGHT * 4 + RIGHT + b"x\n", b"gammax"),
    (b"junk hostname delta" + LEFT * 14 + KILL_LINE + b"\n", b"delta"),
    (b"hostname zeta eta  " + KILL_WORD + b"\n", b"zeta"),
    (b"hostname thetaa" + DEL + b"\n", b"theta"),
    (b"hostname \x1bxiota\n", b"iota"),
    # Home, End and Delete in their usual spellings, and the control keys
    (b"stname kappa\x1b[Hho\x1b[Fx\x1b[D\x1b[3~\n", b"kappa"),
    (b"ostname lamda\x1bOHh\x1bOF\x1b[1~\x1b[4~\x1b[D\x1b[Db\n", b"lambda"),
    (b"name mu\x01host\x05\n", b"mu"),
    (b"hostname nu xi" + LEFT * 3 + b"\x0b\n", b"nu"),
]


def test_editing_keys_change_the_line_that_is_sent(instance):
    instance.start()
    with session(instance) as client:
        for keys, name in EDITS:
            client.send(keys)
            client.expect(b"\r\n")  # the echo of Enter
            assert client.expect(b"# ") == name, keys
        say_bye(client)


def test_history_keeps_a_repeated_line_once_and_rings_at_its_ends(instance):
    instance.start()
    with session(instance) as client:
        for line, name in ((b"hostname one", b"one"), (b"hostname two", b"two"),
                           (b"hostname two", b"two"), (b"", b"two")):
            client.send(line + b"\n")
            client.expect(name + b"# ")
        # Two lines stored: the second step up reaches "hostname one".
        client.send(UP + UP + b"\n")
        client.expect(b"one# ")
        # Now one, two, one: a fourth step up is at the oldest and rings.
        client.send(UP * 3)
        client.send(UP + b"\n")
        assert client.expect(b"one# ").count(BELL) == 1
        client.send(DOWN)
        client.send(b"\n")
        assert client.expect(b"one# ").count(BELL) == 1
        say_bye(client)


def test_history_outlives_the_session_in_a_private_file(instance, private_home):
    instance.start()
    with session(instance) as client:
        client.send(b"hostname omicron\n")
        client.expect(b"omicron# ")
        say_bye(client)
    path = os.path.join(private_home, ".trv%d_history" % instance.number)
    assert os.stat(path).st_mode & 0o777 == 0o600
    with session(instance) as client:
        client.send(b"hostname pi\n")
        client.expect(b"pi# ")
        client.send(UP + UP + b"\n")
        client.expect(b"omicron# ")
        say_bye(client)


@pytest.mark.parametrize("how, message", [
    ("interrupt", b"... interrupt"),
    ("daemon ends", b"Torvane: no peer available"),
])
def test_interactive_session_ends_with_exit_code_0(instance, how, message):
    instance.start()
    with session(instance) as client:
        if how == "interrupt":
            client.send(INTR)
        else:
            instance.kill()
        client.expect(message)
        assert client.wait() == 0


def test_scripted_client_waits_for_interactive_session(instance):
    instance.start()
    with session(instance) as holder:
        queued = scripted(instance, b"hostname queued\n")
        try:
            time.sleep(0.5)
            # The queued line has not reached the daemon: the prompt is unchanged.
            holder.send(b"\n")
            assert holder.expect(b"# ").endswith(b"trv")
            assert queued.poll() is None
            say_bye(holder)
            out, err = queued.communicate(timeout=10)
            assert queued.returncode == 0, err
            assert out.endswith(b"queued# ")
        finally:
            if queued.poll() is None:
                queued.kill()
                queued.wait()


def test_scripted_client_gives_up_after_a_bounded_wait_and_the_operator_works_on(instance):
    instance.start()
    with session(instance) as holder:
        began = time.monotonic()
        queued = scripted(instance, b"hostname queued\n")
        out, err = queued.communicate(timeout=30)
        assert queued.returncode == 75
        assert b"Torvane: control channel busy for 10 seconds, try auxctl" in err
        assert 9 <= time.monotonic() - began < 20
        holder.send(b"hostname still\n")
        holder.expect(b"still# ")
        say_bye(holder)


def test_piped_command_ends_at_sync_without_showing_it(instance):
    instance.start()
    began = time.monotonic()
    r = instance.control("show log\n")
    elapsed = time.monotonic() - began
    assert r.returncode == 0
    assert b"starting background operation" in r.stdout
    assert r.stdout.endswith(b"trv# ")
    assert b"\0" not in r.stdout
    assert elapsed < 2, elapsed


def test_scripted_client_discards_answers_left_in_the_pipe(instance):
    instance.start()
    fd = os.open(run_path("trv%s.out", instance.number), os.O_WRONLY | os.O_NONBLOCK)
    try:
        os.write(fd, b"STALE ANSWER\ntrv# ")
    finally:
        os.close(fd)
    out = instance.ask("hostname fresh\n")
    assert out == "fresh# "


@pytest.mark.parametrize("mode", ["control", "ctl", "auxctl"])
def test_client_of_stopped_instance_finds_no_peer(instance, mode):
    r = trv(mode, instance.number, stdin=b"show log\n")
    assert r.returncode == 69
    assert r.stderr == b"Torvane: no peer available\n"


def test_interactive_client_of_stopped_instance_finds_no_peer(instance):
    with PtyClient(TRV, "control", instance.number) as client:
        assert client.wait() == 69
        assert b"Torvane: no peer available" in client.output


class StandIn:
    """Plays a daemon's part of an instance: holds its lock, names a live
    process (not ours, which the fixture would kill) in its pid file and keeps
    both control pipes open, so a test decides when and what it answers."""

    def __init__(self, number):
        self.number = number

    def __enter__(self):
        self.sleeper = subprocess.Popen(["sleep", "120"])
        self.lock = os.open(run_path("trv%s.lock", self.number), os.O_RDWR | os.O_CREAT, 0o600)
        fcntl.lockf(self.lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        with open(run_path("trv%s.pid", self.number), "w") as f:
            f.write("%d\n" % self.sleeper.pid)
        self.fds = []
        for name in ("trv%s.in", "trv%s.out"):
            path = run_path(name, self.number)
            os.mkfifo(path, 0o600)
            self.fds.append(os.open(path, os.O_RDWR | os.O_NONBLOCK))
        self.received = b""
        return self

    def __exit__(self, *exc):
        for fd in self.fds:
            os.close(fd)
        self.release()
        self.sleeper.kill()
        self.sleeper.wait()

    def release(self):
        if self.lock >= 0:
            os.close(self.lock)
            self.lock = -1

    def expect(self, data, timeout=5):
        deadline = time.monotonic() + timeout
        while data not in self.received:
            assert time.monotonic() < deadline, self.received
            try:
                self.received += os.read(self.fds[0], 4096)
            except BlockingIOError:
                time.sleep(0.01)

    def answer(self, data):
        os.write(self.fds[1], data)

    def greet(self):
        """Answers the marks and SYNC request with which a client starts."""
        self.expect(b"\0\0! clisync\n")
        self.answer(b"\0")


def test_slow_answer_before_sync_is_not_lost(instance):
    with StandIn(instance.number) as daemon:
        proc = scripted(instance, b"slow\n")
        try:
            daemon.greet()
            # The line, then the session's end mark and the request for SYNC.
            daemon.expect(b"slow\n\0! clisync\n")
            time.sleep(1.5)
            assert proc.poll() is None
            daemon.answer(b"slow answer\ntrv# \0")
            out, _ = proc.communicate(timeout=10)
            assert proc.returncode == 0
            assert out == b"slow answer\ntrv# "
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()


def test_wait_for_sync_ends_when_daemon_is_gone(instance):
    with StandIn(instance.number) as daemon:
        proc = scripted(instance, b"hang\n")
        try:
            daemon.greet()
            daemon.expect(b"hang\n\0! clisync\n")
            daemon.answer(b"partial\n")
            time.sleep(0.5)
            # The pipes stay open: only the running test can tell it is gone.
            daemon.release()
            began = time.monotonic()
            out, _ = proc.communicate(timeout=10)
            assert time.monotonic() - began < 3
            assert proc.returncode == 0
            assert out == b"partial\n"
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()


NOLOCK_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <sys/stat.h>
#include <sys/types.h>

/* Locks on FIFOs fail as on a file system without lock support. */
static int refuse(int fd) {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
        errno = ENOLCK;
        return 1;
    }
    return 0;
}
int lockf(int fd, int cmd, off_t len) {
    if (refuse(fd)) return -1;
    return ((int (*)(int, int, off_t))dlsym(RTLD_NEXT, "lockf"))(fd, cmd, len);
}
int lockf64(int fd, int cmd, off_t len) {
    if (refuse(fd)) return -1;
    return ((int (*)(int, int, off_t))dlsym(RTLD_NEXT, "lockf64"))(fd, cmd, len);
}
"""


@pytest.fixture
def nolock_shim(tmp_path):
    """A preload library whose lockf fails with ENOLCK on FIFOs."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if not cc:
        pytest.skip("no C compiler for the preload library")
    src = tmp_path / "nolock.c"
    src.write_text(NOLOCK_SHIM)
    lib = tmp_path / "nolock.so"
    subprocess.run([cc, "-shared", "-fPIC", "-o", str(lib), str(src), "-ldl"], check=True)
    return str(lib)


def test_scripted_client_reports_a_lock_it_cannot_take(instance, nolock_shim):
    """Not a busy channel, which it waits for, but a lock the system refuses:
    the client says so at once and ends with 74, sending nothing."""
    with StandIn(instance.number) as daemon:
        env = dict(os.environ, LD_PRELOAD=nolock_shim)
        # A sanitized build wants its runtime first among the libraries; the
        # shim only wraps lockf and may come before it.
        env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + " verify_asan_link_order=0").strip()
        began = time.monotonic()
        r = trv("control", instance.number, stdin=b"show uptime\n", env=env)
        assert time.monotonic() - began < 5
        assert r.returncode == 74
        assert r.stderr == b"Torvane: problem obtaining non interactive lock\n"
        with pytest.raises(BlockingIOError):
            os.read(daemon.fds[0], 4096)
