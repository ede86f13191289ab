"""The real programs: the Linux build, and the Windows build under Wine in
the foreground and as a service. They read their ports from trvagent.ini
beside them, answer the agent query, list it on the page and keep
CPULoad.bin from start to stop."""
import os
import re
import subprocess
import time

from conftest import Agent, page, query, value_of, wait_for

RULE = "---------------------------------<br>"


def history(agent):
    """The lines of CPULoad.bin, or None while there is none. The agent
    rewrites it every second, so a read that meets a rewrite is tried again."""
    eol = b"\r\n" if agent.build == "windows" else b"\n"
    for _ in range(50):
        try:
            with open(agent.path("CPULoad.bin"), "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return None
        lines = data[:-len(eol)].split(eol)
        if data.endswith(eol) and len(lines) == 180:
            return lines
        time.sleep(0.01)
    raise AssertionError("CPULoad.bin is not 180 lines: %r" % data)


def check_serving(agent, ns=None):
    """Queries the running agent and reads its page and history."""
    reply = query(agent.port, b"\x00\x07", ns=ns)
    assert reply is not None and reply[:4] == b"\x00\x07\x00\x00", reply
    assert 0 <= value_of(reply) <= 100
    lines = history(agent)
    assert lines is not None
    assert all(re.fullmatch(rb"-1|[1-9][0-9]?|100", line) for line in lines), lines
    # the first sample comes a second after the start
    assert wait_for(lambda: history(agent)[-1] != b"-1", 10)
    assert wait_for(lambda: value_of(query(agent.port, b"\x01\x2c", ns=ns)) >= 1, 10)

    text = page(agent.http_port, ns=ns)
    entries = text.split(RULE)
    assert entries[-1] == "" and len(entries) >= 3, text
    newest, oldest = entries[0], entries[-2]
    assert re.fullmatch(r"Packet from  127\.0\.0\.1:\d+<br>Target: 300 - Return Value: "
                        r"([1-9][0-9]?|100)<br>[^<]+<br>", newest), newest
    assert re.fullmatch(r"Packet from  127\.0\.0\.1:\d+<br>Target: 7 - Return Value: "
                        r"\d+<br>[^<]+<br>", oldest), oldest


def test_serves_on_the_ports_of_its_ini_and_cleans_up_at_stop(agent):
    agent.ini_ports()
    line = agent.start()
    assert "UDP port %d, log page on HTTP port %d" % (agent.port, agent.http_port) in line
    check_serving(agent)
    assert agent.interrupt() == 0, agent.output()
    assert history(agent) is None, "CPULoad.bin stays after the stop"
    assert os.path.exists(agent.path("trvagent.ini"))


def test_without_ini_it_takes_ports_2000_and_8088(agent, netns):
    agent.port, agent.http_port = 2000, 8088
    agent.start(ns=netns)
    check_serving(agent, ns=netns)
    assert agent.interrupt() == 0, agent.output()


def test_a_bad_port_is_refused_and_the_start_fails(agent):
    agent.write_ini("[Settings]\nPort=70000\n")
    if agent.wine:
        r = agent.wine.run(agent.exe, "-f", check=False, timeout=60)
    else:
        r = subprocess.run([agent.exe], capture_output=True, timeout=60)
    assert r.returncode == 71
    assert b"invalid Port 70000 in trvagent.ini (1 to 65535)" in r.stderr, r.stderr


def test_windows_service_starts_answers_and_stops(wine):
    agent = Agent("windows", wine)
    try:
        agent.ini_ports()
        # quoted as a path with blanks must be
        wine.run("sc", "create", "VantorelFrm", "binPath=", '"%s"' % agent.windows_path(),
                 "DisplayName=", "TrvAgent Service", "error=", "ignore")
        try:
            wine.run("sc", "start", "VantorelFrm")
            assert wait_for(lambda: query(agent.port, timeout=0.5) is not None, 30)
            assert b"RUNNING" in wine.run("sc", "query", "VantorelFrm").stdout
            check_serving(agent)
            wine.run("sc", "stop", "VantorelFrm")
            assert wait_for(lambda: b"STOPPED" in wine.run("sc", "query", "VantorelFrm").stdout,
                            30)
            assert history(agent) is None, "CPULoad.bin stays after the stop"
            assert query(agent.port, timeout=0.5) is None
        finally:
            wine.run("sc", "stop", "VantorelFrm", check=False)
            wine.run("sc", "delete", "VantorelFrm", check=False)
    finally:
        agent.close()


def test_windows_program_outside_the_service_manager_shows_its_usage(wine):
    agent = Agent("windows", wine)
    try:
        r = wine.run(agent.exe, check=False, timeout=60)
        assert r.returncode == 64
        assert b"runs as the Windows service VantorelFrm" in r.stderr, r.stderr
    finally:
        agent.close()
