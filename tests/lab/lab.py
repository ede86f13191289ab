"""A small network lab: hosts are network namespaces joined by veth pairs.

Every namespace, link and process a lab creates carries the lab's own prefix
and is removed by `close()`, also when a test fails. Offloads are switched off
on every veth end, or packet sockets would see 64 KB super-frames and
unfinished checksums.
"""
import os
import subprocess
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


class Lab:
    def __init__(self, prefix=None):
        self.prefix = prefix or "tl%d" % (os.getpid() % 100000)
        self.namespaces = []
        self.procs = []

    def ns(self, name):
        """Creates namespace <prefix>-<name> with its loopback up."""
        full = "%s-%s" % (self.prefix, name)
        sh("ip", "netns", "del", full, check=False)
        sh("ip", "netns", "add", full)
        self.namespaces.append(full)
        sh("ip", "link", "set", "lo", "up", ns=full)
        return full

    def link(self, ns_a, if_a, ns_b, if_b):
        """Joins two namespaces with a veth pair, both ends up, offloads off."""
        sh("ip", "link", "add", if_a, "netns", ns_a, "type", "veth", "peer", "name", if_b,
           "netns", ns_b)
        for ns, ifname in ((ns_a, if_a), (ns_b, if_b)):
            sh("ethtool", "-K", ifname, *OFFLOADS, ns=ns, check=False)
            sh("ip", "link", "set", ifname, "up", ns=ns)

    def addr(self, ns, ifname, cidr):
        sh("ip", "addr", "add", cidr, "dev", ifname, ns=ns)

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


def wait_for(predicate, timeout=10.0, step=0.05):
    """Polls `predicate` until it is true or `timeout` seconds have passed."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()
