"""A web farm around the balancer: one client host and a few target hosts,
each running nginx that answers with the host's name.

    client  198.51.100.50/24 on lb interface c0 (network 1), default route
            through the balancer's virtual address 198.51.100.1
    t1..tN  203.0.113.11.../24 on lb interfaces s1..sN (network 2), default
            route through 203.0.113.1

The virtual servers live on network 1 (VIP = 198.51.100.10 unless a test
picks another). The client host gets more addresses with `client_addrs`, so
that one host can act as many clients."""
from collections import Counter

from lab import network_conf, target_conf, target_status, wait_for

CLIENT_NET, CLIENT_REAL, CLIENT_VIRT = "198.51.100.0/24", "198.51.100.2", "198.51.100.1"
TARGET_NET, TARGET_REAL, TARGET_VIRT = "203.0.113.0/24", "203.0.113.2", "203.0.113.1"
VIP = "198.51.100.10"
CLIENT = "198.51.100.50"


class Farm:
    def __init__(self, lab, ntargets=3, nginx=True):
        self.lab = lab
        self.client = lab.host("cli", "c0", CLIENT + "/24", gateway=CLIENT_VIRT)
        self.targets = [lab.host("t%d" % i, "s%d" % i, "203.0.113.%d/24" % (10 + i),
                                 gateway=TARGET_VIRT) for i in range(1, ntargets + 1)]
        self.extra = []
        if nginx:
            for h in self.targets:
                h.nginx()

    def base_conf(self):
        """Interfaces, switching between the target hosts, and both networks."""
        ifs = ["s%d" % i for i in range(1, len(self.targets) + 1)]
        return ("".join("interface %s\n" % i for i in ["c0"] + ifs) + "l2switch\n" +
                network_conf(1, CLIENT_NET, ["c0"], real=CLIENT_REAL, virt=CLIENT_VIRT) +
                network_conf(2, TARGET_NET, ifs, real=TARGET_REAL, virt=TARGET_VIRT))

    def conf(self, server_lines, target_lines=("port 80", "tcpopen 80,1,3"), servers=None,
             extra=""):
        """The whole configuration: every target with `target_lines` (a list
        of such lists gives each target its own), server 1 with `server_lines`
        (or `servers`, a dict of number to lines) and `extra` at the end."""
        text = self.base_conf()
        for i, h in enumerate(self.targets, 1):
            lines = target_lines[i - 1] if isinstance(target_lines[0], (list, tuple)) \
                else target_lines
            text += target_conf(i, h.ip, *lines)
        for number, lines in sorted((servers or {1: server_lines}).items()):
            text += "server %d {\n%s\n}\ncommit server %d\n" % (number, "\n".join(lines), number)
        return text + extra

    def start(self, daemon, server_lines=(), up=None, **kw):
        """Writes the configuration, starts the daemon in the lab and waits
        until the targets `up` (default: all) are operational."""
        daemon.write_conf(self.conf(server_lines, **kw))
        daemon.start(netns=self.lab.balancer())
        want = up if up is not None else range(1, len(self.targets) + 1)
        assert wait_for(lambda: all(target_status(daemon, n).startswith("operational")
                                    for n in want), 20, 0.5), daemon.ask("show targets\n")

    def client_addrs(self, count):
        """`count` client addresses (the first is the host's own)."""
        while len(self.extra) + 1 < count:
            addr = "198.51.100.%d" % (51 + len(self.extra))
            self.client.add_addr(addr + "/24")
            self.extra.append(addr)
        return [CLIENT] + self.extra[:count - 1]

    def get(self, src=CLIENT, url="http://%s/" % VIP, timeout=3):
        """The name of the target host that answered, or None."""
        r = self.client.sh("curl", "-s", "-f", "--max-time", timeout, "--interface", src, url,
                           check=False, timeout=timeout + 10)
        return r.stdout.decode().strip() if r.returncode == 0 else None

    def spread(self, sources, url="http://%s/" % VIP):
        """How many of the requests (one from each source) each host answered."""
        return Counter(self.get(src, url) for src in sources)


def session_rows(daemon, client=None):
    """The rows of `show sessions` as (client, port, server, target) tuples."""
    text = daemon.ask("show sessions %s\n" % client if client else "show sessions\n")
    rows = []
    for line in text.splitlines():
        parts = line.split()
        if len(parts) == 7 and parts[0].isdigit():
            rows.append((parts[1], parts[2], int(parts[3]), int(parts[4])))
    return rows


def session_count(daemon):
    first = daemon.ask("show sessions\n").split()
    return int(first[0])
