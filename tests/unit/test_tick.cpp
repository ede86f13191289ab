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

TEST(Tick, EvaluatesEveryOtherSecondThenTwiceAMinute) {
    Daemon d;
    trv::uptime_seconds(d.t());
    trv::TARGETRUN &g = d.t().trun[7];
    std::set<unsigned> evaluated;
    for (int i = 0; i < 130; ++i) {
        g.status = 2; // no evaluation leaves this in place
        next_second(d);
        if (g.status != 2) evaluated.insert(trv::uptime_peek(d.t()));
    }
    std::set<unsigned> want;
    for (unsigned s = 1; s <= 130; ++s)
        if (s % 60 <= 1 || (s < 60 && s % 2 == 0)) want.insert(s);
    EXPECT_EQ(evaluated, want);
    EXPECT_TRUE(evaluated.count(61) && evaluated.count(120) && !evaluated.count(62));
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
