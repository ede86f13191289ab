// Arbitrary frames of arbitrary length into the data path of a daemon with a
// small configuration: two networks, a gateway, virtual servers (one with a
// port pair) with targets, forwarding and switching on.
#include "fixture.hpp"
#include "trv/engine/dispatch.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <vector>

namespace {

struct World {
    World() {
        slots[0] = d.fake_interface("eth1", &peers[0]);
        slots[1] = d.fake_interface("eth2", &peers[1]);
        const char *lines[] = {
            "set ipforwarding 1",
            "l2switch",
            "network 1 addr 198.51.100.0",
            "network 1 mask 255.255.255.0",
            "network 1 real 198.51.100.2",
            "network 1 virt 198.51.100.1",
            "network 1 interface eth1",
            "network 2 addr 203.0.113.0",
            "network 2 mask 255.255.255.0",
            "network 2 real 203.0.113.2",
            "network 2 interface eth2",
            "commit networks 1,2",
            "gateway 203.0.113.254",
            "gateway ping 2,5",
            "gateway arp 2,5",
            "target 1 ipaddr 198.51.100.21",
            "target 1 ping 1,3",
            "target 1 tcpopen 80,1,3",
            "target 1 agent 4000,1,3",
            "target 2 ipaddr 198.51.100.22",
            "target 2 loopback on",
            "server 1 ipaddr 198.51.100.10",
            "server 1 port 80",
            "server 1 targets 1,2",
            "server 2 ipaddr 198.51.100.12",
            "server 2 ports 21,20",
            "server 2 portrel on",
            "server 2 method hash",
            "server 2 targets 2",
            "server 2 backups 1",
            "vip 198.51.100.11",
            "arp 198.51.100.99",
        };
        // The targets' threads are not wanted here: mark them started.
        d.t().checks[1].started = d.t().checks[2].started = true;
        for (const char *l : lines) d.run(l);
        d.run("commit targets 1,2");
        d.run("commit servers 1,2");
    }
    void drain() {
        char buf[4096];
        for (int p : peers)
            while (recv(p, buf, sizeof buf, MSG_DONTWAIT) > 0) {
            }
    }
    trv::test::Daemon d;
    int slots[2] = {-1, -1};
    int peers[2] = {-1, -1};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static World *w = new World;
    if (size < 1) return 0;
    // The first byte picks the arrival interface; the rest is the frame,
    // copied into a buffer of exactly its length so that any read past the
    // end is caught.
    int in = w->slots[data[0] & 1];
    std::vector<unsigned char> frame(data + 1, data + size);
    trv::dispatch(w->d.t(), in, frame.data(), static_cast<int>(frame.size()));
    w->drain();
    return 0;
}
