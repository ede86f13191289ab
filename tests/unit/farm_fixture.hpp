// A balancer between clients and targets, for the selection and data path
// tests: clients on 198.51.100.0/24 (real .2, virt .1) behind eth1, targets
// 1 to 4 at 203.0.113.11-14 behind eth2 (network 2, real .2, virt .1), each
// with an answered ARP entry and its MAC learned on eth2, so that each is up
// until a test takes it down. Servers are left to the tests.
#pragma once

#include "fixture.hpp"
#include "framebuilder.hpp"
#include "trv/common/clock.hpp"
#include "trv/engine/arphash.hpp"
#include "trv/engine/dispatch.hpp"
#include "trv/engine/machash.hpp"
#include "trv/health/verdict.hpp"

#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace trv::test {

// Public, so that the tables of cases can set up the daemon.
class FarmTest : public ::testing::Test {
  public:
    static constexpr int TARGETS = 4;

    void SetUp() override {
        eth1 = d.fake_interface("eth1", &peer1);
        eth2 = d.fake_interface("eth2", &peer2);
        advance(100);
        run({"network 1 addr 198.51.100.0", "network 1 mask 255.255.255.0",
             "network 1 real 198.51.100.2", "network 1 virt 198.51.100.1",
             "network 1 interface eth1", "network 2 addr 203.0.113.0",
             "network 2 mask 255.255.255.0", "network 2 real 203.0.113.2",
             "network 2 virt 203.0.113.1", "network 2 interface eth2", "commit networks 1,2"});
        for (int n = 1; n <= TARGETS; ++n) {
            std::string p = "target " + std::to_string(n) + " ";
            run({p + "ipaddr " + target_ip(n), p + "port 8080"});
            // warns: no server uses it yet, and it has no health check
            d.run("commit target " + std::to_string(n));
            set_up(n, true);
            mh_insert(d.t(), d.t().mac, mac(target_mac(n).c_str()), eth2);
        }
        drain(peer1);
        drain(peer2);
    }

    void run(std::initializer_list<std::string> lines) {
        for (const auto &l : lines) ASSERT_EQ(d.out(l), "") << l;
    }
    // Seconds of uptime pass, one observed second at a time.
    void advance(int seconds) {
        for (int i = 0; i < seconds; ++i) {
            d.platform.clock += 1;
            uptime_seconds(d.t());
        }
    }
    unsigned now() { return uptime_peek(d.t()); }
    static std::string target_ip(int n) { return "203.0.113.1" + std::to_string(n); }
    static std::string target_mac(int n) { return "02:00:00:00:01:0" + std::to_string(n); }
    // Up: an ARP answer from this second; down: none for a long time.
    void set_up(int n, bool up) {
        ARPENTRY *e = ah_lookup(d.t().arp, ip4(target_ip(n).c_str()));
        ASSERT_NE(e, nullptr);
        e->ethaddr = mac(target_mac(n).c_str());
        e->seen = up ? now() : 0;
        target_evaluate(d.t(), n); // as an ARP answer or the tick would
    }
    std::vector<Bytes> drain(int peer) { return trv::test::frames_sent(peer); }
    void in(int slot, Bytes f) { dispatch(d.t(), slot, f.data(), static_cast<int>(f.size())); }
    TARGET &target(int n) { return d.t().cfg.targets[n]; }
    SERVER &server(int n) { return d.t().cfg.servers[n]; }
    TARGETRUN &live(int n) { return d.t().trun[n]; }

    Daemon d;
    int eth1 = -1, eth2 = -1, peer1 = -1, peer2 = -1;
};

} // namespace trv::test
