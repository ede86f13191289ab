"""Drives the real `trv` binary of the build: instances, their files and the
control client.

The build places the instance files in its own directories (TRV_CONFDIR and
TRV_RUNDIR), so the tests never touch the host's /etc or /var/run. Each test
takes its own instance number so that a left-over daemon of one test cannot
confuse another, and every daemon a test started is stopped afterwards.
"""
import os
import signal
import subprocess
import time

TRV = os.environ.get("TRV_BIN", "trv")
CONFDIR = os.environ.get("TRV_CONFDIR", "/tmp/trv-etc")
RUNDIR = os.environ.get("TRV_RUNDIR", "/tmp/trv-run")

os.makedirs(CONFDIR, exist_ok=True)
os.makedirs(RUNDIR, exist_ok=True)


def suffix(instance):
    return "" if instance == 0 else str(instance)


def conf_path(instance):
    return os.path.join(CONFDIR, "trv%s.conf" % suffix(instance))


def run_path(name, instance):
    return os.path.join(RUNDIR, name % suffix(instance))


def trv(*args, stdin=None, timeout=20, env=None):
    """Runs trv with the given words; returns the completed process."""
    return subprocess.run([TRV, *map(str, args)], input=stdin, capture_output=True,
                          timeout=timeout, env=env)


def read_pid(instance):
    try:
        with open(run_path("trv%s.pid", instance)) as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 0


class Instance:
    """One daemon instance with its own number and configuration file."""

    def __init__(self, number):
        self.number = number

    @property
    def conf(self):
        return conf_path(self.number)

    def write_conf(self, text):
        # TRV_WORKERS runs every daemon of a lab file on that many data-path
        # workers.
        workers = os.environ.get("TRV_WORKERS")
        if workers:
            text = "set workers %d\n" % int(workers) + text
        with open(self.conf, "w") as f:
            f.write(text)

    def start(self, *opts, netns=None):
        """Starts the daemon, inside network namespace `netns` if given."""
        if netns:
            r = subprocess.run(["ip", "netns", "exec", netns, TRV, *map(str, opts), "start",
                                str(self.number)], capture_output=True, timeout=20)
        else:
            r = trv(*opts, "start", self.number)
        assert r.returncode == 0, r
        deadline = time.time() + 10
        while time.time() < deadline:
            if trv("status", self.number).stdout.decode().find("running with PID") >= 0:
                # The control channel answers once the configuration is
                # loaded and the main loop runs: only then does the daemon
                # read its interfaces.
                self.control("show instance\n", timeout=10)
                self._check_packet_io()
                return r
            time.sleep(0.05)
        raise AssertionError("daemon did not come up: %r" % (r,))

    def _check_packet_io(self):
        """The lab runs twice, on packet rings and frame by frame
        (TRV_PACKET_IO=plain): the log must show that the daemon took the
        path the run is for."""
        try:
            with open(self.conf, "rb") as f:
                attaches = any(line.startswith(b"interface ") for line in f)
        except OSError:
            return
        if not attaches:
            return
        plain = "no packet rings" in self.ask("show log\n")
        assert plain == (os.environ.get("TRV_PACKET_IO") == "plain"), \
            "packet I/O path not the one this run is for"

    def control(self, text, timeout=20):
        """Pipes command lines through `trv control`; returns the result."""
        if isinstance(text, str):
            text = text.encode()
        return trv("control", self.number, stdin=text, timeout=timeout)

    def ask(self, text):
        r = self.control(text)
        assert r.returncode == 0, r
        return r.stdout.decode(errors="replace")

    def pid(self):
        return read_pid(self.number)

    def kill(self):
        pid = self.pid()
        if pid and trv("status", self.number).stdout.find(b"running with PID") >= 0:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            deadline = time.time() + 5
            while time.time() < deadline and os.path.exists("/proc/%d" % pid):
                time.sleep(0.02)

    def cleanup(self):
        self.kill()
        for name in ("trv%s.pid", "trv%s.lock", "trv%s.in", "trv%s.out",
                     "trvaux%s.in", "trvaux%s.out", "trv.snmp%s.in", "trv.snmp%s.out",
                     "trv%s.served"):
            try:
                os.unlink(run_path(name, self.number))
            except FileNotFoundError:
                pass
        try:
            os.unlink(self.conf)
        except FileNotFoundError:
            pass




def attach_log_ring(item, fixture):
    """Adds the daemon's log ring to the report of a failed test: the daemon
    of the test's fixture `fixture`, when it still runs."""
    inst = item.funcargs.get(fixture)
    if inst is not None and b"running" in trv("status", inst.number).stdout:
        try:
            r = inst.control("show log\n", timeout=5)
        except subprocess.TimeoutExpired:
            return ("trv log ring", "(the daemon did not answer)")
        return ("trv log ring", r.stdout.decode(errors="replace"))
    return None
