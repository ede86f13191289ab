"""A small network lab: hosts are network namespaces joined by veth pairs.

The balancer runs in a namespace of its own; every host is a namespace whose
one interface, eth0, is a veth pair joined to an interface of the balancer's
namespace, with an address, a default route where the network has a router,
and, when a test needs a server, nginx answering every request with the host's
name.

Every namespace, link, process and file a lab creates is removed by `close()`,
also when a test fails: links go with their namespaces, processes are killed,
and the files (nginx configurations, captures) live in one temporary
directory. Offloads are switched off on every veth end unless a test keeps
the kernel's defaults (`keep_offloads`): packet sockets would see 64 KB
aggregated frames and unfinished checksums. IPv6 is off in every
namespace so that the only frames on the wire are those a test causes.
"""
import ipaddress
import json
import os
import shutil
import struct
import subprocess
import tempfile
import time


def sh(*args, check=True, timeout=20, ns=None):
    """Runs a command (optionally inside namespace `ns`); returns its result."""
    cmd = [str(a) for a in args]
    if ns:
        cmd = ["ip", "netns", "exec", ns] + cmd
    r = subprocess.run(cmd, capture_output=True, timeout=timeout)
    if check and r.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(cmd), r.returncode,
                                                     r.stderr.decode(errors="replace")))
    return r


OFFLOADS = ["tso", "off", "gso", "off", "gro", "off", "tx", "off", "rx", "off"]


def wait_for(predicate, timeout=10.0, step=0.05):
    """Polls `predicate` until it is true or `timeout` seconds have passed."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def rss_kib(pid):
    """The resident memory of process `pid`, in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def read_pcap(path):
    """The frames of a libpcap savefile, as bytes, in capture order."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 24:
        return []
    endian = "<" if data[:4] == b"\xd4\xc3\xb2\xa1" else ">"
    frames, pos = [], 24
    while pos + 16 <= len(data):
        caplen = struct.unpack(endian + "IIII", data[pos:pos + 16])[2]
        frames.append(data[pos + 16:pos + 16 + caplen])
        pos += 16 + caplen
    return frames


class Capture:
    """tcpdump writing everything an interface sees into a savefile."""

    def __init__(self, lab, ns, ifname, bpf=()):
        self.path = os.path.join(lab.tmp, "%s-%s-%d.pcap" % (ns, ifname, len(lab.procs)))
        log = self.path + ".log"
        with open(log, "w") as err:
            self.proc = lab.spawn(ns, "tcpdump", "-n", "-U", "--immediate-mode", "-s", "0", "-i", ifname, "-w",
                                  self.path, *bpf, stderr=err)
        # tcpdump says so once its socket is bound and capturing
        if not wait_for(lambda: "listening on" in open(log).read(), 10):
            raise RuntimeError("tcpdump did not start: " + open(log).read())

    def frames(self):
        """What was captured so far (the file is flushed frame by frame)."""
        return read_pcap(self.path)

    def stop(self):
        """Ends the capture; returns every frame captured."""
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        return self.frames()


class Host:
    """A host namespace with one interface, eth0, towards the balancer."""

    def __init__(self, lab, name, ns, ip):
        self.lab = lab
        self.name = name
        self.ns = ns
        self.ip = ip
        self.nginx_proc = None
        self.agent_proc = None
        self.files_dir = os.path.join(lab.tmp, "nginx-" + name, "files")

    def sh(self, *args, **kw):
        return sh(*args, ns=self.ns, **kw)

    @property
    def mac(self):
        info = json.loads(self.sh("ip", "-j", "link", "show", "eth0").stdout)
        return info[0]["address"]

    def add_addr(self, cidr):
        self.sh("ip", "addr", "add", cidr, "dev", "eth0")

    def sysctl(self, setting):
        self.sh("sysctl", "-q", "-w", setting)

    def ping(self, addr, count=1, size=56, wait=2):
        """Pings `addr`; returns the completed ping (returncode 0: replies came)."""
        return self.sh("ping", "-n", "-c", count, "-i", "0.2", "-s", size, "-W", wait, addr,
                       check=False, timeout=count * 0.2 + wait + 10)

    def reaches(self, addr):
        return self.ping(addr, wait=1).returncode == 0

    def arping(self, addr, count=2, deadline=3):
        """ARP requests for `addr`; returns the MACs that answered, lower case."""
        r = self.sh("arping", "-r", "-i", "eth0", "-c", count, "-W", "0.5", "-w", deadline,
                    addr, check=False, timeout=deadline + 10)
        return [line.strip().lower() for line in r.stdout.decode().splitlines() if line.strip()]

    def curl(self, url, timeout=5):
        """The page at `url`, or None when it cannot be fetched in time."""
        r = self.sh("curl", "-s", "-f", "--max-time", timeout, url, check=False,
                    timeout=timeout + 10)
        return r.stdout.decode() if r.returncode == 0 else None

    def nginx(self, port=80):
        """Starts nginx answering every request with the host's name, and
        serving and storing (PUT) the files of `files_dir` under /files/; its
        configuration, pid file, logs and temporary files stay in the lab's
        directory."""
        root = os.path.join(self.lab.tmp, "nginx-" + self.name)
        os.makedirs(self.files_dir, exist_ok=True)
        conf = os.path.join(root, "nginx.conf")
        temps = "".join("%s_temp_path %s/%s;\n" % (kind, root, kind)
                        for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        with open(conf, "w") as f:
            f.write("daemon off;\n"
                    "master_process off;\n"
                    "pid %s/nginx.pid;\n"
                    "error_log %s/error.log;\n"
                    "events { worker_connections 64; }\n"
                    "http {\n"
                    "access_log off;\n"
                    "%s"
                    "server {\n"
                    "listen %d;\n"
                    "location / { default_type text/plain; return 200 \"%s\\n\"; }\n"
                    "location /files/ { alias %s/; dav_methods PUT; "
                    "client_max_body_size 64m; }\n"
                    "}\n"
                    "}\n" % (root, root, temps, port, self.name, self.files_dir))
        self.nginx_proc = self.lab.spawn(self.ns, "nginx", "-p", root, "-e",
                                         os.path.join(root, "error.log"), "-c", conf)
        if not wait_for(lambda: self.curl("http://127.0.0.1:%d/" % port, 1) == self.name + "\n",
                        10, 0.1):
            raise RuntimeError("nginx did not come up in " + self.ns)

    def agent(self, port, value):
        """Makes the host's load agent report `value`; the agent (trvagent in
        command mode, reading the figure from a file) starts with the first."""
        path = os.path.join(self.lab.tmp, "agent-%s" % self.name)
        with open(path + ".new", "w") as f:
            f.write("%d\n" % value)
        os.replace(path + ".new", path)
        if self.agent_proc is None:
            self.agent_proc = self.lab.spawn(self.ns, os.environ.get("TRVAGENT_BIN", "trvagent"),
                                             "-f", "-c", "cat " + path, port)

    def stop_nginx(self):
        if self.nginx_proc and self.nginx_proc.poll() is None:
            self.nginx_proc.terminate()
            self.nginx_proc.wait(timeout=10)

    def capture(self, *bpf):
        """Starts capturing on eth0; see Capture."""
        return Capture(self.lab, self.ns, "eth0", bpf)


class Lab:
    def __init__(self, prefix=None):
        self.prefix = prefix or "tl%d" % (os.getpid() % 100000)
        self.namespaces = []
        self.procs = []
        self.lb = None
        self.keep_offloads = False
        self.tmp = tempfile.mkdtemp(prefix="trvlab-")

    def ns(self, name):
        """Creates namespace <prefix>-<name> with its loopback up."""
        full = "%s-%s" % (self.prefix, name)
        sh("ip", "netns", "del", full, check=False)
        sh("ip", "netns", "add", full)
        self.namespaces.append(full)
        for scope in ("all", "default"):
            sh("sysctl", "-q", "-w", "net.ipv6.conf.%s.disable_ipv6=1" % scope, ns=full)
        sh("ip", "link", "set", "lo", "up", ns=full)
        return full

    def link(self, ns_a, if_a, ns_b, if_b):
        """Joins two namespaces with a veth pair, both ends up, offloads off
        unless the lab keeps the defaults."""
        sh("ip", "link", "add", if_a, "netns", ns_a, "type", "veth", "peer", "name", if_b,
           "netns", ns_b)
        for ns, ifname in ((ns_a, if_a), (ns_b, if_b)):
            if not self.keep_offloads:
                sh("ethtool", "-K", ifname, *OFFLOADS, ns=ns, check=False)
            sh("ip", "link", "set", ifname, "up", ns=ns)

    def addr(self, ns, ifname, cidr):
        sh("ip", "addr", "add", cidr, "dev", ifname, ns=ns)

    def balancer(self):
        """The namespace the daemon runs in (created once)."""
        if self.lb is None:
            self.lb = self.ns("lb")
        return self.lb

    def host(self, name, lb_if, cidr, gateway=None):
        """A host joined to the balancer's interface `lb_if`, with address
        `cidr` on its eth0 and, with `gateway`, a default route through it."""
        ns = self.ns(name)
        self.link(self.balancer(), lb_if, ns, "eth0")
        self.addr(ns, "eth0", cidr)
        if gateway:
            sh("ip", "route", "add", "default", "via", gateway, ns=ns)
        return Host(self, name, ns, cidr.split("/")[0])

    def spawn(self, ns, *args, **kw):
        """Starts a long-running program in a namespace; stopped by close()."""
        kw.setdefault("stdout", subprocess.DEVNULL)
        kw.setdefault("stderr", subprocess.DEVNULL)
        p = subprocess.Popen(["ip", "netns", "exec", ns, *map(str, args)], **kw)
        self.procs.append(p)
        return p

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        for ns in reversed(self.namespaces):
            # Whatever still runs in the namespace goes with it.
            pids = sh("ip", "netns", "pids", ns, check=False).stdout.split()
            for pid in pids:
                try:
                    os.kill(int(pid), 9)
                except (ProcessLookupError, ValueError):
                    pass
            sh("ip", "netns", "del", ns, check=False)
        self.namespaces.clear()
        shutil.rmtree(self.tmp, ignore_errors=True)


def network_conf(number, cidr, interfaces, real=None, virt=None):
    """The configuration lines of an enabled network on attached interfaces."""
    net = ipaddress.ip_network(cidr)
    lines = ["network %d {" % number, "addr %s" % net.network_address,
              "mask %s" % net.netmask]
    if real:
        lines.append("real %s" % real)
    if virt:
        lines.append("virt %s" % virt)
    lines += ["interface %s" % ",".join(interfaces), "}", "commit network %d" % number]
    return "\n".join(lines) + "\n"


# Two routed networks on interfaces lb1 and lb2, with a host on each.
NET1 = dict(cidr="198.51.100.0/24", real="198.51.100.2", virt="198.51.100.1")
NET2 = dict(cidr="203.0.113.0/24", real="203.0.113.2", virt="203.0.113.1")


def two_networks(lab, daemon, extra=""):
    """Hosts h1 (198.51.100.10) and h2 (203.0.113.10), each routed through
    the balancer's virtual address of its network; the daemon's configuration
    written with `extra` after the interfaces. Returns (h1, h2)."""
    h1 = lab.host("h1", "lb1", "198.51.100.10/24", gateway=NET1["virt"])
    h2 = lab.host("h2", "lb2", "203.0.113.10/24", gateway=NET2["virt"])
    daemon.write_conf("interface lb1\ninterface lb2\n" + extra +
                      network_conf(1, NET1["cidr"], ["lb1"], real=NET1["real"],
                                   virt=NET1["virt"]) +
                      network_conf(2, NET2["cidr"], ["lb2"], real=NET2["real"],
                                   virt=NET2["virt"]))
    return h1, h2


def target_conf(number, ipaddr, *settings):
    """The configuration lines of a committed target with the given settings."""
    lines = ["target %d {" % number, "ipaddr %s" % ipaddr, *settings, "}",
             "commit target %d" % number]
    return "\n".join(lines) + "\n"


def own_mac(addr):
    """The MAC the balancer makes up for one of its addresses: 06-00 and the
    four address bytes."""
    return "06:00:" + ":".join("%02x" % int(b) for b in addr.split("."))


def drops(daemon):
    """The counts of `show drops` by reason."""
    counts = {}
    for line in daemon.ask("show drops\n").splitlines():
        reason, _, count = line.strip().rpartition(" ")
        if count.isdigit():
            counts[reason.strip()] = int(count)
    return counts


def target_status(daemon, number):
    """The status of `show target`, which evaluates the target anew:
    "operational (arp:up,ping:up)", "down (...)" or "disabled"."""
    text = daemon.ask("show target %d\n" % number)
    for line in text.splitlines():
        if line.startswith("  status"):
            return line.split(None, 1)[1]
    raise AssertionError("no status in: " + text)
