"""The metrics endpoint under a real Prometheus: the farm of farm.py with one
virtual server over two nginx targets (tcpopen checks), the daemon serving
its metrics on 127.0.0.1:9400 of the balancer's namespace, and Prometheus
(the example rules loaded) scraping it every second from the same namespace,
its query API on 127.0.0.1:19090. What the queries return must be what
`show` prints.

The tests share the scenario and run in file order: the last two stop a
target and move the endpoint."""
import json
import os
import subprocess
import time
import urllib.parse

import pytest

from farm import CLIENT, VIP, Farm
from lab import drops, own_mac, sh, target_status, wait_for
from prometheus_client.parser import text_string_to_metric_families

METRICS = "127.0.0.1:9400"
PROMETHEUS = "127.0.0.1:19090"
SOURCE = os.environ.get("TRV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
RULES = os.path.join(SOURCE, "examples", "prometheus", "trv-rules.yml")


@pytest.fixture(scope="module")
def scene(module_lab, module_daemon):
    lab, daemon = module_lab, module_daemon
    farm = Farm(lab, ntargets=2)
    farm.start(daemon, ["ipaddr " + VIP, "port 80", "protocol tcp", "targets 1,2"],
               extra="set metrics %s\n" % METRICS)
    lb = lab.balancer()
    conf = os.path.join(lab.tmp, "prometheus.yml")
    with open(conf, "w") as f:
        f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                "rule_files: [%s]\n"
                "scrape_configs:\n  - job_name: torvane\n"
                "    static_configs: [{targets: ['%s']}]\n" % (json.dumps(RULES), METRICS))
    lab.spawn(lb, "prometheus", "--config.file=" + conf,
              "--storage.tsdb.path=" + os.path.join(lab.tmp, "tsdb"),
              "--web.listen-address=" + PROMETHEUS, "--log.level=warn")
    assert wait_for(lambda: query(lab, 'up{job="torvane"}') == 1.0, 30, 0.5), \
        daemon.ask("show metrics\n")
    return lab, daemon, farm


def fetch(lab, url, *curl):
    r = sh("curl", "-s", "--max-time", "5", *curl, url, ns=lab.balancer(), check=False,
           timeout=15)
    return r.stdout.decode()


def query(lab, expr):
    """The value of the one sample `expr` gives now, or None."""
    text = fetch(lab, "http://%s/api/v1/query?query=%s" % (PROMETHEUS, urllib.parse.quote(expr)))
    try:
        result = json.loads(text)["data"]["result"]
    except (ValueError, KeyError):
        return None
    return float(result[0]["value"][1]) if len(result) == 1 else None


def settles(lab, expr, want, timeout=10):
    """Prometheus's value of `expr` reaches `want` (a number, or a callable
    giving it, as `show` prints it now)."""
    value = want if callable(want) else (lambda: want)
    return wait_for(lambda: query(lab, expr) == value(), timeout, 0.25)


def test_a_scrape_passes_both_parsers(scene):
    lab, daemon, _ = scene
    text = fetch(lab, "http://%s/metrics" % METRICS)
    r = subprocess.run(["promtool", "check", "metrics"], input=text.encode(),
                       capture_output=True, timeout=20)
    assert r.returncode == 0 and not r.stdout and not r.stderr, r.stdout + r.stderr
    samples = sum(len(f.samples) for f in text_string_to_metric_families(text))
    lines = [line for line in text.splitlines() if line and not line.startswith("#")]
    assert samples == len(lines) > 50
    assert 'trv_target_check_up{target="1",check="tcpopen"} 1\n' in text
    assert "(listening, " in daemon.ask("show metrics\n")


def test_example_rules_load(scene):
    lab, _, _ = scene
    r = subprocess.run(["promtool", "check", "rules", RULES], capture_output=True, timeout=20)
    assert r.returncode == 0, r.stdout + r.stderr
    groups = json.loads(fetch(lab, "http://%s/api/v1/rules" % PROMETHEUS))["data"]["groups"]
    rules = [rule for g in groups for rule in g["rules"]]
    assert len(rules) == 4 and all(rule["health"] == "ok" for rule in rules), rules


# Raw exchanges with the endpoint: what a scraper, a proxy or a stranger may
# send, and what must come back on the same connection.
EXCHANGES = r"""
import json, socket, sys
host, port = sys.argv[1].split(":")
def talk(data, shut=False):
    s = socket.create_connection((host, int(port)), timeout=5)
    s.sendall(data)
    if shut:
        s.shutdown(socket.SHUT_WR)
    got = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return got.decode("latin-1"), True
            got += chunk
    except socket.timeout:
        return got.decode("latin-1"), False
get = b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"
head = b"HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n"
close = b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
out = {
    "keep-alive": talk(get + head + b"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"
                       b"PUT /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab" + close),
    "http/1.0": talk(b"GET /metrics HTTP/1.0\r\n\r\n"),
    "malformed": talk(b"GET /metrics\r\n\r\n" + get),
    "oversized": talk(b"GET /metrics HTTP/1.1\r\nHost: x\r\nX: " + b"a" * 9000 + b"\r\n\r\n"),
}
print(json.dumps(out))
"""


def test_http_exchanges(scene):
    lab, _, _ = scene
    r = sh("/usr/bin/python3", "-c", EXCHANGES, METRICS, ns=lab.balancer(), timeout=60)
    out = json.loads(r.stdout)

    def answers(text, heads=()):
        """(status line, headers, body) of each answer in `text`; the
        answers numbered in `heads` (to HEAD) carry no body."""
        result = []
        while text:
            head, _, text = text.partition("\r\n\r\n")
            lines = head.split("\r\n")
            headers = dict(line.split(": ", 1) for line in lines[1:])
            length = 0 if len(result) in heads else int(headers["Content-Length"])
            result.append((lines[0], headers, text[:length]))
            text = text[length:]
        return result

    text, closed = out["keep-alive"]
    got = answers(text, heads=(1,))
    assert [a[0] for a in got] == ["HTTP/1.1 200 OK", "HTTP/1.1 200 OK", "HTTP/1.1 404 Not Found",
                                   "HTTP/1.1 405 Method Not Allowed", "HTTP/1.1 200 OK"]
    assert closed  # after Connection: close
    get, head = got[0], got[1]
    assert get[1]["Content-Type"] == "text/plain; version=0.0.4; charset=utf-8"
    assert int(get[1]["Content-Length"]) == len(get[2].encode("latin-1")) > 1000
    assert head[2] == "" and head[1]["Content-Type"] == get[1]["Content-Type"]
    assert got[3][1]["Allow"] == "GET, HEAD"
    assert got[4][1]["Connection"] == "close"
    for case, status in (("http/1.0", "HTTP/1.1 200 OK"), ("malformed", "HTTP/1.1 400 Bad Request"),
                         ("oversized", "HTTP/1.1 431 Request Header Fields Too Large")):
        text, closed = out[case]
        got = answers(text)
        assert [a[0] for a in got] == [status] and closed, (case, text[:200])


IDLE = r"""
import socket, sys, time
host, port = sys.argv[1].split(":")
idle = [socket.create_connection((host, int(port))) for _ in range(int(sys.argv[2]))]
slow = socket.create_connection((host, int(port)))
slow.sendall(b"GET /metr")  # a request begun holds its place
time.sleep(1.5)
s = socket.create_connection((host, int(port)), timeout=5)
start = time.time()
s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
print(s.recv(100).split(b"\r\n")[0].decode(), time.time() - start)
"""


def test_idle_connections_give_way_to_a_scraper(scene):
    lab, _, _ = scene
    # every place taken: seven idle, one in the middle of a request
    r = sh("/usr/bin/python3", "-c", IDLE, METRICS, 7, ns=lab.balancer(), timeout=30)
    status, seconds = r.stdout.decode().rsplit(None, 1)
    assert status == "HTTP/1.1 200 OK" and float(seconds) < 1


def test_server_sessions_match_show(scene):
    lab, daemon, farm = scene
    for src in farm.client_addrs(5):
        assert farm.get(src) in ("t1", "t2")

    def shown(command, key):
        for line in daemon.ask(command).splitlines():
            if line.split()[:1] == [key]:
                return float(line.split()[1])

    assert shown("show server 1\n", "sessions") == 5
    assert settles(lab, 'trv_server_sessions{server="1"}', lambda: shown("show server 1\n",
                                                                         "sessions"))
    assert settles(lab, 'trv_server_sessions_created_total{server="1"}', 5)
    for n in (1, 2):
        assert settles(lab, 'trv_target_sessions{target="%d"}' % n,
                       lambda: shown("show target %d\n" % n, "sessions"))
    assert query(lab, 'sum(trv_target_sessions)') == 5


def test_drops_by_reason_match_show(scene):
    lab, daemon, farm = scene
    before = drops(daemon).get("malformed IPv4 header", 0)
    # IPv4 headers shorter than their own length field says
    script = ("from scapy.all import IP, TCP, Ether, sendp\n"
              "sendp(Ether(dst=%r) / IP(src=%r, dst=%r, ihl=4) / TCP(dport=80),"
              " iface='eth0', count=3, verbose=False)\n" % (own_mac(VIP), CLIENT, VIP))
    farm.client.sh("/usr/bin/python3", "-c", script, timeout=60)
    assert wait_for(lambda: drops(daemon).get("malformed IPv4 header", 0) == before + 3, 5)
    assert settles(lab, 'trv_drops_total{reason="bad_ipv4"}', before + 3)


def test_target_down_after_its_nginx_stops(scene):
    lab, daemon, farm = scene
    assert query(lab, 'trv_target_up{target="1"}') == 1
    farm.targets[0].stop_nginx()
    assert wait_for(lambda: target_status(daemon, 1).startswith("down"), 10, 0.25)
    assert settles(lab, 'trv_target_up{target="1"}', 0)
    assert query(lab, 'trv_target_check_up{target="1",check="tcpopen"}') == 0
    assert query(lab, 'trv_target_check_up{target="1",check="arp"}') == 1
    assert query(lab, 'trv_target_up{target="2"}') == 1


def test_listener_follows_the_setting(scene):
    lab, daemon, _ = scene
    # the port Prometheus holds
    daemon.ask("set metrics %s\n" % PROMETHEUS)
    assert wait_for(lambda: "(not listening: Address already in use)" in
                    daemon.ask("show metrics\n"), 5, 0.1), daemon.ask("show metrics\n")
    assert fetch(lab, "http://%s/metrics" % METRICS) == ""
    assert "cannot serve metrics on %s (errno=98)" % PROMETHEUS in daemon.ask("show log\n")
    daemon.ask("set metrics %s\n" % METRICS)
    assert wait_for(lambda: "trv_build_info" in fetch(lab, "http://%s/metrics" % METRICS), 5, 0.1)
    daemon.ask("set metrics off\n")
    assert daemon.ask("show metrics\n").startswith("  metrics    off\n")
    assert wait_for(lambda: fetch(lab, "http://%s/metrics" % METRICS) == "", 5, 0.1)
