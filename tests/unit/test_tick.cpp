// The once-a-second work: which seconds evaluate health, and when the
// gratuitous ARP reminder goes out.
#include "fixture.hpp"
#include "trv/process/tick.hpp"

#include <gtest/gtest.h>
#include <set>
#include <sys/socket.h>

using trv::test::Daemon;

namespace {

// Advances the clock one second and runs the tick for it, as the main loop does.
void next_second(Daemon &d) {
    d.platform.clock += 1;
    d.t().last_tick = trv::uptime_seconds(d.t());
    trv::periodic_tick(d.t());
}

int frames(int peer) {
    char buf[2048];
    int n = 0;
    while (recv(peer, buf, sizeof buf, MSG_DONTWAIT) > 0) ++n;
    return n;
}

// Targets are judged every second, for the time-outs that only the seconds
// bring; the gateway every other second in the first minute, then twice a
// minute.
TEST(Tick, EvaluatesTargetsEverySecondTheGatewayTwiceAMinute) {
    Daemon d;
    trv::uptime_seconds(d.t());
    trv::TARGETRUN &g = d.t().trun[7];
    int32_t &gw = d.t().gateway_status;
    std::set<unsigned> targets, gateway;
    for (int i = 0; i < 130; ++i) {
        g.status = 2; // no evaluation leaves this in place
        gw = 2;
        next_second(d);
        if (g.status != 2) targets.insert(trv::uptime_peek(d.t()));
        if (gw != 2) gateway.insert(trv::uptime_peek(d.t()));
    }
    std::set<unsigned> every, twice;
    for (unsigned s = 1; s <= 130; ++s) {
        every.insert(s);
        if (s % 60 <= 1 || (s < 60 && s % 2 == 0)) twice.insert(s);
    }
    EXPECT_EQ(targets, every);
    EXPECT_EQ(gateway, twice);
    EXPECT_TRUE(gateway.count(61) && gateway.count(120) && !gateway.count(62));
}

TEST(Tick, GratuitousArpReminderEveryConfiguredMinutes) {
    Daemon d;
    int peer;
    d.fake_interface("eth1", &peer);
    for (const char *line : {"network 1 addr 198.51.100.0", "network 1 mask 255.255.255.0",
                             "network 1 real 198.51.100.2", "network 1 virt 198.51.100.1",
                             "network 1 interface eth1", "commit network 1", "set gratarpremind 2"})
        d.run(line);
    trv::uptime_seconds(d.t());
    frames(peer);
    std::set<unsigned> seconds_with_frames;
    for (int i = 0; i < 250; ++i) {
        next_second(d);
        if (int n = frames(peer)) {
            EXPECT_EQ(n, 2); // real and virt
            seconds_with_frames.insert(trv::uptime_peek(d.t()));
        }
    }
    EXPECT_EQ(seconds_with_frames, (std::set<unsigned>{120, 240}));
}

} // namespace
