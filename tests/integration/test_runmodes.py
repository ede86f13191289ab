"""Run modes of the real binary: start, stop, status, restart, purge, the
one-shot options and the configuration load."""
import contextlib
import fcntl
import os
import pathlib
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from conftest import TRV, trv, run_path

USAGE_END = b"  usage: trv [-df] start|stop|restart|status|control [instance]\n\n"


def out(r):
    return r.stdout.decode()


def as_nobody(*args):
    """Runs trv with an unprivileged user id (the build tree is readable)."""
    setpriv = shutil.which("setpriv")
    if not setpriv:
        pytest.skip("setpriv not available")
    return subprocess.run([setpriv, "--reuid=65534", "--regid=65534", "--clear-groups",
                           TRV, *args], capture_output=True, timeout=20)


def test_start_status_second_start_stop(instance):
    n = instance.number
    r = instance.start()
    assert out(r) == "Torvane: starting up instance %d ...\n" % n
    pid = instance.pid()
    assert out(trv("status", n)) == "Torvane: instance %d running with PID %d\n" % (n, pid)
    # the same instance chosen with -i
    assert out(trv("-i", n, "status")) == out(trv("status", n))

    again = trv("start", n)
    assert again.returncode == 77
    assert out(again) == "Torvane: already running with PID %d\n" % pid
    assert trv("status", n).returncode == 0 and instance.pid() == pid
    # in the foreground too, and the running daemon keeps its channel
    again = trv("-d", "-f", "start", n)
    assert again.returncode == 77
    assert "current uptime is" in instance.ask("show uptime\n")

    stop = trv("stop", n)
    assert stop.returncode == 0
    assert out(stop) == "Torvane: shutdown of instance %d PID %d complete\n" % (n, pid)
    assert out(trv("status", n)) == "Torvane: instance %d not running\n" % n
    # stop of a stopped instance names no instance
    assert out(trv("stop", n)) == "Torvane: not running\n"
    # lock and pid file stay behind; a stale pair reads as not running
    assert os.path.exists(run_path("trv%s.pid", n))
    assert os.path.exists(run_path("trv%s.lock", n))


def test_stale_pid_file_reads_as_not_running(instance):
    n = instance.number
    dead = subprocess.Popen(["true"])
    dead.wait()
    with open(run_path("trv%s.pid", n), "w") as f:
        f.write("%d\n" % dead.pid)
    with open(run_path("trv%s.lock", n), "w") as f:
        f.write("%d\n" % dead.pid)
    assert out(trv("status", n)) == "Torvane: instance %d not running\n" % n
    # a start over stale files works and rewrites them
    instance.start()
    assert instance.pid() != dead.pid


def test_restart_replaces_the_daemon(instance):
    n = instance.number
    first = trv("restart", n)
    assert out(first).startswith("Torvane: not yet running\n")
    instance.start  # restart started it; wait until it answers
    deadline = time.time() + 10
    while time.time() < deadline and instance.pid() == 0:
        time.sleep(0.05)
    old = instance.pid()
    second = trv("restart", n)
    assert out(second).startswith(
        "Torvane: shutdown of instance %d PID %d complete\n" % (n, old))
    deadline = time.time() + 10
    while time.time() < deadline and (instance.pid() in (0, old)):
        time.sleep(0.05)
    assert instance.pid() not in (0, old)
    assert "running with PID %d" % instance.pid() in out(trv("status", n))


@contextlib.contextmanager
def hup_proof_instance(n):
    """The instance's lock held and its pid file naming a live process that
    ignores SIGHUP: what a daemon stuck in the kernel looks like to `trv
    stop`. Yields that process's number."""
    proc = subprocess.Popen(["nohup", "sleep", "60"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    lock = os.open(run_path("trv%s.lock", n), os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.lockf(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        with open(run_path("trv%s.pid", n), "w") as f:
            f.write("%d\n" % proc.pid)
        yield proc.pid
    finally:
        os.close(lock)
        proc.kill()
        proc.wait()


def test_stop_and_restart_report_a_process_that_outlives_the_signal(instance):
    n = instance.number
    with hup_proof_instance(n) as pid:
        stop = trv("stop", n)
        assert stop.returncode == 0
        assert out(stop) == "Torvane: cannot shutdown instance %d PID %d\n" % (n, pid)
        # restart names no instance, then refuses to start beside it
        restart = trv("restart", n)
        assert out(restart) == ("Torvane: cannot shutdown PID %d\n"
                                "Torvane: already running with PID %d\n" % (pid, pid))
        assert restart.returncode == 77
        assert os.path.exists("/proc/%d" % pid)


def test_purge(instance):
    n = instance.number
    missing = trv("purge", n)
    assert missing.returncode == 77
    assert out(missing) == "Torvane: %s of instance %d not present\n" % (instance.conf, n)

    instance.write_conf("hostname x\n")
    instance.start()
    busy = trv("purge", n)
    assert busy.returncode == 77
    assert out(busy) == "Torvane: cannot purge running instance %d\n" % n
    assert os.path.exists(instance.conf)

    trv("stop", n)
    ok = trv("purge", n)
    assert ok.returncode == 0
    assert out(ok) == "Torvane: %s successfully deleted\n" % instance.conf
    assert not os.path.exists(instance.conf)


@pytest.mark.parametrize("args", [
    ["-i", "129", "status"], ["status", "129"], ["-i", "-1", "status"], ["status", "x"],
])
def test_invalid_instance_number(args):
    r = trv(*args)
    assert r.returncode == 64
    assert r.stderr == b"Torvane: invalid instance number\n"


@pytest.mark.parametrize("args", [
    [], ["bogus"], ["start", "1", "2"], ["-x", "status"], ["-g", ".1.3", "extra"],
    ["-s", ".1.3", "i"], ["-p", "extra"],
])
def test_usage(args):
    r = trv(*args)
    assert r.returncode == 64
    assert r.stderr.endswith(USAGE_END)
    assert re.search(rb"This is Torvane \d+\.\d+ \(created \d{4}/\d\d/\d\d\)\n", r.stderr)


def test_one_shot_options_without_root_or_mode(instance):
    r = as_nobody("-r")
    assert r.returncode == 0 and re.fullmatch(rb"\d+\.\d+\n", r.stdout)

    instance.write_conf("\n")
    instance.start()
    listing = as_nobody("-I")
    assert listing.returncode == 0
    assert ("%3d running\n" % instance.number).encode() in listing.stdout

    s = as_nobody("-s", ".1.3.6", "i", "5")
    assert (s.returncode, s.stdout) == (0, b"not-writable\n")
    # The SNMP daemon may run its pass programs as a user of its own.
    g = as_nobody("-i", str(instance.number), "-g", ".1.3.6.1.4.1.48213.1.1")
    assert g.returncode == 0
    assert re.fullmatch(rb"\.1\.3\.6\.1\.4\.1\.48213\.1\.1\nstring\n\d+\.\d+\n", g.stdout)

    denied = as_nobody("status")
    assert denied.returncode == 77
    assert denied.stderr == b"Torvane: root permissions required, exiting.\n"


def test_listing_shows_stopped_instances_with_a_configuration(instance):
    instance.write_conf("\n")
    assert ("%3d off\n" % instance.number).encode() in trv("-I").stdout


def test_configuration_error_on_line_7_is_logged_and_loading_goes_on(instance):
    lines = ["hostname lab7", "set {", "arplookup 20", "}", "", "remark \"two words\"",
             "no such command", "set natscan 3"]
    instance.write_conf("\n".join(lines) + "\n")
    instance.start()
    log = instance.ask("show log\n")
    assert "3 ERROR %s line 7: invalid command (try help)" % instance.conf in log
    assert "3 %s loaded with ERRORs" % instance.conf in log
    params = instance.ask("show parameters\n")
    assert re.search(r"arplookup +5 +60 +10 +20\n", params)
    assert re.search(r"natscan +1 +20 +10 +3\n", params)
    # every empty line of a session warns about the errors; the prompt has the name
    assert instance.ask("\n").startswith(
        '*WARNING*: Errors in %s, type "show log" for details\nlab7# ' % instance.conf)


def test_stop_command_ends_the_daemon(instance):
    instance.start()
    pid = instance.pid()
    r = instance.control("stop\n")
    assert r.returncode == 0 and r.stdout.startswith(b"ok\n")
    deadline = time.time() + 5
    while time.time() < deadline and os.path.exists("/proc/%d" % pid):
        time.sleep(0.05)
    assert not os.path.exists("/proc/%d" % pid)


def test_garbage_configuration_leaves_the_daemon_serving(instance):
    blob = bytes(range(256)) * 40 + b"\0\0\0\n" + b"x" * (1 << 20) + b"\n"
    blob += b"show log\n" * 100000 + b"hostname survived\n"
    with open(instance.conf, "wb") as f:
        f.write(blob)
    instance.start()
    assert instance.ask("\n").endswith("survived# ")
    assert "loaded with ERRORs" in instance.ask("show log\n")


BROKEN = """interface lo
interface trv-no-such-if0
set arplookup 500
server 1 {
ipaddr 10.9.8.7
bogus words here
}
set sessiontimeout 900
"""


@pytest.fixture
def readable_dir():
    """A directory under /tmp that an unprivileged user can read."""
    d = tempfile.mkdtemp(prefix="trv-check-")
    os.chmod(d, 0o755)
    yield pathlib.Path(d)
    shutil.rmtree(d, ignore_errors=True)


def test_offline_check_names_every_error_and_touches_nothing(instance, readable_dir):
    tmp_path = readable_dir
    broken = tmp_path / "broken.conf"
    broken.write_text(BROKEN)
    before = sorted(os.listdir(os.path.dirname(run_path("trv%s.pid", instance.number))))
    r = as_nobody("-C", str(broken))
    err = r.stderr.decode()
    assert r.returncode == 65, err
    lines = [line for line in err.splitlines() if line.startswith(str(broken) + ":")]
    assert [line.split(":")[1] for line in lines[:3]] == ["2", "3", "6"], err
    assert "Torvane: %s: " % broken in err
    # no instance files, no pipes, no interface taken
    assert sorted(os.listdir(os.path.dirname(run_path("trv%s.pid", instance.number)))) == before
    promisc = subprocess.run(["ip", "-d", "link", "show", "lo"], capture_output=True).stdout
    assert b"promiscuity 0" in promisc

    clean = tmp_path / "clean.conf"
    clean.write_text("interface lo\nset sessiontimeout 900\n")
    r = as_nobody("-C", str(clean))
    assert r.returncode == 0, r.stderr
    assert out(r) == "Torvane: %s: no errors\n" % clean
    assert as_nobody("-C", str(tmp_path / "missing.conf")).returncode == 66


def test_start_with_a_broken_configuration_says_so(instance):
    instance.write_conf(BROKEN.replace("interface lo\n", ""))
    r = instance.start()
    assert r.returncode == 0
    assert re.search(r"Torvane: configuration loaded with \d+ errors: see `show log`\n",
                     r.stderr.decode()), r.stderr
    instance.write_conf("set sessiontimeout 900\n")
    trv("stop", instance.number)
    r = instance.start()
    assert r.returncode == 0 and b"errors" not in r.stderr


def test_help_option_lists_the_options():
    r = trv("-h")
    assert r.returncode == 0
    assert r.stderr.startswith(b"  ") or USAGE_END in r.stderr
    assert b"-C <file>" in r.stderr


ANNOUNCED_CONF = """target 1 {
ipaddr 10.9.9.9
port 80
loopback on
}
commit target 1
server 1 {
ipaddr 192.0.2.10
port 80
targets 1
}
commit server 1
server 2 {
ipaddr 192.0.2.20
port 80
targets 1
}
commit server 2
"""


def route(verb, addr):
    return "%s route %s/32 next-hop self" % (verb, addr)


def test_announce_follows_the_daemon_without_root(instance):
    """The route announcer as a BGP speaker runs it: as a user of its own,
    its lines read as they come."""
    setpriv = shutil.which("setpriv")
    if not setpriv:
        pytest.skip("setpriv not available")
    instance.write_conf(ANNOUNCED_CONF)
    instance.start()
    ann = subprocess.Popen([setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", TRV,
                            "announce", str(instance.number)],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    lines, pending = [], [b""]

    def expect(want, within):
        """The next lines, in any order, all within `within` seconds."""
        got = []
        deadline = time.time() + within
        while len(got) < len(want) and time.time() < deadline:
            if b"\n" not in pending[0]:
                ready, _, _ = select.select([ann.stdout], [], [], deadline - time.time())
                if not ready:
                    continue
                pending[0] += os.read(ann.stdout.fileno(), 4096)
                continue
            line, pending[0] = pending[0].split(b"\n", 1)
            got.append(line.decode())
        lines.extend(got)
        assert sorted(got) == sorted(want), lines
        return time.time()

    try:
        # the speaker's acknowledgements are read and dropped
        ann.stdin.write(b"done\n")
        ann.stdin.flush()
        expect([route("announce", "192.0.2.10"), route("announce", "192.0.2.20")], 5)
        instance.ask("disable server 2\n")
        expect([route("withdraw", "192.0.2.20")], 1.5)
        killed = time.time()
        os.kill(instance.pid(), signal.SIGKILL)
        assert expect([route("withdraw", "192.0.2.10")], 2) - killed < 1.0
        # back: the configuration's state again
        instance.start()
        expect([route("announce", "192.0.2.10"), route("announce", "192.0.2.20")], 5)
        ann.stdin.close()
        assert ann.wait(timeout=5) == 0
        assert b"daemon not running" in ann.stderr.read()
    finally:
        if ann.poll() is None:
            ann.kill()
            ann.wait()
