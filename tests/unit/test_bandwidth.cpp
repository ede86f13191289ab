#include "fixture.hpp"
#include "trv/common/clock.hpp"
#include "trv/engine/targets.hpp"

#include <gtest/gtest.h>

using trv::test::Daemon;

namespace {

void next_second(Daemon &d) {
    d.platform.clock += 1;
    trv::uptime_seconds(d.t());
}

// One sample a second while the target receives `in` and sends `out` bytes
// a second.
void traffic(Daemon &d, int n, int seconds, uint64_t in, uint64_t out) {
    trv::TARGETRUN &tg = d.t().trun[n];
    for (int i = 0; i < seconds; ++i) {
        next_second(d);
        tg.brcvd.add(in);
        tg.bsent.add(out);
        trv::bw_sample(d.t(), n);
    }
}

TEST(Bandwidth, RatesOverTheRing) {
    Daemon d;
    trv::uptime_seconds(d.t());
    EXPECT_EQ(trv::target_bw(d.t(), 1), 0u); // nothing sampled

    traffic(d, 1, 9, 1000, 300);
    EXPECT_EQ(trv::target_bwin(d.t(), 1), 0u); // the oldest slot is still empty

    traffic(d, 1, 1, 1000, 300); // ring full at second 10, the oldest from second 1
    trv::BWRATES r = trv::bw_rates(d.t(), 1);
    EXPECT_EQ(r.in, 1000u);
    EXPECT_EQ(r.out, 300u);
    EXPECT_EQ(r.total, 1300u);
    EXPECT_EQ(d.t().trun[1].bw_pos, 0);

    next_second(d); // second 11 without a new sample
    r = trv::bw_rates(d.t(), 1);
    EXPECT_EQ(r.in, 900u); // 9000 bytes since second 1, over 10 seconds
    EXPECT_EQ(r.out, 270u);
    EXPECT_EQ(r.total, 1170u);
}

TEST(Bandwidth, SampleOfThisSecondGivesZero) {
    Daemon d;
    trv::uptime_seconds(d.t());
    traffic(d, 2, 10, 10, 10);
    // Ten more samples within second 10: the oldest is from this very second.
    for (int i = 0; i < 10; ++i) trv::bw_sample(d.t(), 2);
    EXPECT_EQ(trv::target_bw(d.t(), 2), 0u);
}

TEST(Bandwidth, CountersBeyond32Bits) {
    Daemon d;
    trv::uptime_seconds(d.t());
    d.t().trun[4].brcvd.set(0xffff'ff00ull);
    traffic(d, 4, 10, 500'000'000, 0);
    next_second(d);
    // 4.5e9 bytes between the oldest sample and now, over ten seconds.
    EXPECT_EQ(trv::target_bwin(d.t(), 4), 450'000'000u);
}

} // namespace
