"""A control client that reads slowly holds up neither frames nor its answers.

A script asks for a table of a thousand targets many times over, and its
reader only starts to read after some seconds: the answers wait in the
daemon, which meanwhile forwards a fast ping between two hosts and answers
the auxiliary channel. The reader then gets every line, in order."""
import os
import re
import subprocess
import time

from lab import two_networks
from trvproc import TRV, trv

TARGETS = 1000   # rows of `show targets`
REPEAT = 40      # tables asked for at once: some MiB of answers
READ_AFTER = 5   # seconds the reader leaves the answers unread
INTERVAL = 0.01  # between two pings
MAX_GAP = 0.05   # the longest the ping may wait for the balancer


def registered_targets():
    """Targets 1 to TARGETS, registered only: rows in `show targets` with no
    checks and no threads behind them."""
    return "".join("target %d {\nipaddr 10.99.%d.%d\n}\nregister target %d\n"
                   % (n, n // 200, n % 200 + 1, n) for n in range(1, TARGETS + 1))


def test_slow_reader_gets_every_answer_and_frames_keep_flowing(lab, daemon):
    h1, h2 = two_networks(lab, daemon, extra="set ipforwarding 1\n" + registered_targets())
    daemon.start(netns=lab.balancer())
    assert h1.ping(h2.ip, count=3).returncode == 0
    table = daemon.ask("show targets\n")
    assert len(table.splitlines()) == TARGETS + 3, table[:500]  # header, rows, prompt

    commands = os.path.join(lab.tmp, "commands")
    with open(commands, "w") as f:
        f.write("show targets\n" * REPEAT)
    count = int((READ_AFTER + 3) / INTERVAL)
    pinger = subprocess.Popen(["ip", "netns", "exec", h1.ns, "ping", "-n", "-D", "-i",
                               str(INTERVAL), "-W", "1", "-c", str(count), h2.ip],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    reader = None
    try:
        time.sleep(0.5)
        # Our pipe to the client fills at once: the client stops reading the
        # daemon's answers until we start reading.
        with open(commands, "rb") as stdin:
            reader = subprocess.Popen([TRV, "control", str(daemon.number)], stdin=stdin,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        began = time.monotonic()
        time.sleep(1)
        aux = trv("auxctl", daemon.number, stdin=b"show uptime\n", timeout=10)
        aux_took = time.monotonic() - began - 1
        time.sleep(max(0.0, READ_AFTER - (time.monotonic() - began)))
        read_from = time.time()
        out, err = reader.communicate(timeout=60)
        read_to = time.time()
        pings = pinger.communicate(timeout=count * INTERVAL + 30)[0].decode()
    finally:
        for p in (reader, pinger):
            if p is not None and p.poll() is None:
                p.kill()
                p.wait(timeout=5)

    stamps = [float(m) for m in re.findall(r"^\[(\d+\.\d+)\] \d+ bytes from", pings, re.M)]
    longest = max((b - a for a, b in zip(stamps, stamps[1:])), default=float("inf"))
    figures = "answers %d bytes of %d, pings %d of %d answered, longest gap %.3f s, " \
              "auxiliary answer %.3f s" % (len(out), len(table) * REPEAT, len(stamps), count,
                                           longest, aux_took)
    print(figures)
    assert reader.returncode == 0 and err == b"", (reader.returncode, err)
    assert out.decode() == table * REPEAT, figures
    assert aux.returncode == 0 and b"current uptime is" in aux.stdout, aux
    assert aux_took < 1.0, figures
    # The pings cover the wait and the reading, and none waited long.
    assert stamps and stamps[0] < read_from - READ_AFTER + 1 and stamps[-1] > read_to, figures
    assert len(stamps) >= 0.9 * count, figures
    assert longest < MAX_GAP, figures
    assert "session ended" not in daemon.ask("show log\n")
