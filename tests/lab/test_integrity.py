"""Bytes through the balancer arrive as they were sent, also when the
receiving program reads slowly and its socket holds thousands of frames that
the balancer sent long ago (the balancer must not reuse the memory of a frame
that a receiver still holds)."""
import hashlib
import os
import subprocess

from farm import VIP, Farm

PORT = 9000
SIZE = 24 * 1024 * 1024

# Serves or stores one stream: "send FILE" writes the file to the first
# connection, "recv" reads one connection to its end, slowly, and prints the
# SHA-256 of what came. Slow means a large receive buffer that fills up, so
# that the kernel queues many frames before the program takes them.
PEER = r"""
import hashlib, socket, sys, time
mode, port = sys.argv[1], int(sys.argv[2])
SO_RCVBUFFORCE = 33
def big_buffer(s):
    # before the handshake, so that the window scale allows all of it
    s.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 8 << 20)
def slow_read(c):
    h, n = hashlib.sha256(), 0
    c.settimeout(30)
    time.sleep(0.5)  # the buffer fills up before the first read
    while True:
        b = c.recv(16384)
        if not b:
            break
        h.update(b)
        n += len(b)
        time.sleep(0.001)
    print(n, h.hexdigest(), flush=True)
if mode == "serve":
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    big_buffer(s)
    s.bind(("0.0.0.0", port))
    s.listen(4)
    s.settimeout(60)
    c, _ = s.accept()
    what = c.recv(5)
    if what == b"send:":
        with open(sys.argv[3], "rb") as f:
            c.sendfile(f)
        c.close()
    else:
        slow_read(c)
else:
    for attempt in range(50):  # until the other side listens
        c = socket.socket()
        big_buffer(c)
        c.settimeout(30)
        try:
            c.connect((sys.argv[3], port))
            break
        except ConnectionRefusedError:
            c.close()
            time.sleep(0.1)
    if mode == "get":
        c.sendall(b"send:")
        slow_read(c)
    else:
        c.sendall(b"recv:")
        with open(sys.argv[4], "rb") as f:
            c.sendfile(f)
        c.close()
"""


def test_streams_arrive_unchanged(lab, daemon):
    farm = Farm(lab, ntargets=1, nginx=False)
    target = farm.targets[0]
    script = os.path.join(lab.tmp, "peer.py")
    data = os.path.join(lab.tmp, "data")
    with open(script, "w") as f:
        f.write(PEER)
    with open(data, "wb") as f:
        f.write(os.urandom(SIZE))
    with open(data, "rb") as f:
        want = "%d %s" % (SIZE, hashlib.sha256(f.read()).hexdigest())
    farm.start(daemon, ["ipaddr %s" % VIP, "port %d" % PORT, "protocol tcp", "targets 1"],
               target_lines=("port %d" % PORT, "ping 1,3"))
    for client, server in ((["get", PORT, VIP], ["serve", PORT, data]),
                           (["put", PORT, VIP, data], ["serve", PORT])):
        srv = lab.spawn(target.ns, "/usr/bin/python3", script, *server,
                        stdout=subprocess.PIPE)
        reader = srv
        cli = subprocess.Popen(["ip", "netns", "exec", farm.client.ns, "/usr/bin/python3",
                                script, *map(str, client)], stdout=subprocess.PIPE)
        if client[0] == "get":
            reader = cli
        try:
            got = reader.communicate(timeout=90)[0].decode().strip()
        finally:
            for p in (srv, cli):
                if p.poll() is None:
                    p.kill()
                p.wait(timeout=5)
        assert got == want, client[0]
