// A balancer record for the dispatcher's benchmarks: clients on
// 198.51.100.0/24 (eth1), three targets on 203.0.113.0/24 (eth2) behind
// server 1, all up through answered ARP and no health checks. Where its
// frames go is the benchmark's choice (/dev/null or memory rings).
#pragma once

#include "fixture.hpp"
#include "framebuilder.hpp"
#include "trv/common/clock.hpp"
#include "trv/engine/dispatch.hpp"
#include "trv/engine/frames.hpp"
#include "trv/process/trv.hpp"

#include <cstdint>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace trv::bench {

constexpr const char *CLIENT_MAC = "02:00:00:00:01:01";
// own_mac() of the server address 198.51.100.10: where clients send to.
constexpr const char *VIP_MAC = "06:00:c6:33:64:0a";
// The rewrite touches only the Ethernet, IP and TCP headers.
constexpr size_t HEADERS = 14 + 20 + 20;

struct Balancer {
    Balancer() {
        eth1 = d.fake_interface("eth1");
        eth2 = d.fake_interface("eth2");
        for (const char *line : {"network 1 addr 198.51.100.0",
                                 "network 1 mask 255.255.255.0",
                                 "network 1 real 198.51.100.2",
                                 "network 1 virt 198.51.100.1",
                                 "network 1 interface eth1",
                                 "network 2 addr 203.0.113.0",
                                 "network 2 mask 255.255.255.0",
                                 "network 2 real 203.0.113.2",
                                 "network 2 virt 203.0.113.1",
                                 "network 2 interface eth2",
                                 "commit networks 1,2",
                                 "target 1 ipaddr 203.0.113.11",
                                 "target 1 port 80",
                                 "target 2 ipaddr 203.0.113.12",
                                 "target 2 port 80",
                                 "target 3 ipaddr 203.0.113.13",
                                 "target 3 port 80",
                                 "server 1 ipaddr 198.51.100.10",
                                 "server 1 port 80",
                                 "server 1 protocol tcp",
                                 "server 1 targets 1,2,3",
                                 "commit targets 1,2,3",
                                 "commit server 1"})
            d.run(line);
        // An ARP answer stamped at uptime 0 reads as never answered: let the
        // clock run a second first.
        uptime_seconds(d.t());
        d.platform.clock += 1;
        uptime_seconds(d.t());
        const NETWORK &net2 = d.t().cfg.networks[2];
        for (int n = 1; n <= 3; ++n) {
            std::string addr = "203.0.113.1" + std::to_string(n);
            ETHADDR m{{2, 0, 0, 0, 2, static_cast<uint8_t>(10 + n)}};
            const unsigned char *r =
                frame_arp_reply(m, test::ip4(addr.c_str()), net2.real_mac, net2.real);
            test::Bytes f(r, r + ARP_REPLY_LEN);
            dispatch(d.t(), eth2, f.data(), static_cast<int>(f.size()));
        }
    }
    // Sends go to /dev/null: a real write per frame, nobody to drain.
    void sends_to_dev_null() {
        for (int s : {eth1, eth2}) {
            close(d.t().ifs.slots[s].fd);
            d.t().ifs.slots[s].fd = open("/dev/null", O_RDWR);
        }
    }
    // Frames that reached a target.
    uint64_t psent() {
        uint64_t sum = 0;
        for (int n = 1; n <= 3; ++n) sum += d.t().trun[n].psent.get();
        return sum;
    }
    test::Daemon d;
    int eth1 = -1, eth2 = -1;
};

// A client's TCP frame to the virtual server, `length` bytes long.
inline test::Bytes client_frame(const char *client, uint16_t sport, size_t length) {
    return test::FrameBuilder()
        .eth(VIP_MAC, CLIENT_MAC)
        .ip(client, "198.51.100.10")
        .tcp(sport, 80, 1000, 2000, 0x10)
        .payload(length > HEADERS ? static_cast<int>(length - HEADERS) : 0)
        .pad_to(length)
        .build();
}

} // namespace trv::bench
