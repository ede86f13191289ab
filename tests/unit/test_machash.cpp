/*
 * Unit tests for the MAC table: buckets placed by the table's key, a bounded table that gives away
 * its least recently seen entry, targets tied to a MAC, forgetting an interface, and per-second
 * limits on the log lines that moves and a crowded table set off. The fixture names interface
 * slots 1 to 3, learns through mh_insert into its own MACHASH, moves the fake clock one second at
 * a time and reads the log back. Tests that count log lines call next_second to open a fresh
 * second.
 */
#include "fixture.hpp"
#include "trv/engine/machash.hpp"

#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using trv::ETHADDR;

namespace {

ETHADDR mac(uint8_t m0, uint8_t m1, uint8_t m2, uint8_t m3, uint8_t m4, uint8_t m5) {
    // Bytes keep their order, so mac(0, 0x16, 0x3e, 0xaa, 0xbb, 0xcc) prints as 00:16:3e:aa:bb:cc.
    return ETHADDR{{m0, m1, m2, m3, m4, m5}};
}

class MacHash : public ::testing::Test {
  protected:
    MacHash() {
        // Slots 1 to 3 get names so that move lines and mh_show can print eth1 to eth3.
        for (int i = 1; i <= 3; ++i) snprintf(d.t().ifs.slots[i].name, 32, "eth%d", i);
    }
    void learn(const ETHADDR &m, int slot) { trv::mh_insert(d.t(), h, m, slot); }
    // Lines that frames set off are limited per second.
    void next_second() {
        d.platform.clock += 1;
        // Called after the clock moves so that the daemon takes up the new second before the next
        // frame.
        trv::uptime_seconds(d.t());
    }
    // Level and text of every log line so far.
    std::vector<std::string> logged() {
        trv::StrOut o;
        trv::log_show(d.t(), o);
        std::vector<std::string> lines;
        std::istringstream in(o.text);
        // The first 22 characters of each line are dropped, so each expected line starts with its
        // level digit, as in "6 address ...".
        for (std::string l; std::getline(in, l);) lines.push_back(l.substr(22));
        return lines;
    }

    trv::test::Daemon d;
    trv::MACHASH h;
};

TEST_F(MacHash, BucketsAreKeyedSoCollidingMacsSpread) {
    // Under an unkeyed sum of the address words these 4096 MACs would all
    // share one bucket; keyed, they spread, and another key places them
    // elsewhere.
    std::set<unsigned> buckets;
    trv::MACHASH other;
    // The other table's key differs in one bit of k0 only.
    other.key = trv::HASHKEY{h.key.k0 ^ 1, h.key.k1};
    int moved = 0;
    for (int i = 0; i < 4096; ++i) {
        // The first two bytes encode i, so all 4096 addresses differ.
        ETHADDR m = mac(uint8_t(i), uint8_t(i >> 8), uint8_t(-i), uint8_t(~(i >> 8)), 0, 0);
        buckets.insert(trv::mh_bucket(h, m));
        moved += trv::mh_bucket(h, m) != trv::mh_bucket(other, m);
    }
    // At least 3900 of 4096 MACs land in distinct buckets, and over 4000 change bucket under the
    // one-bit-different key.
    EXPECT_GT(buckets.size(), 3900u);
    EXPECT_GT(moved, 4000);
}

TEST_F(MacHash, AFullTableGivesTheLeastRecentlySeenEntryAway) {
    // i sits in the last three bytes, so every i below 2^24 gives its own address.
    auto nth = [](int i) { return mac(2, 1, 0, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)); };
    for (int i = 0; i < trv::MACHASH_MAX; ++i) learn(nth(i), 1);
    EXPECT_EQ(trv::mh_count(h), trv::MACHASH_MAX);
    EXPECT_EQ(h.evicted, 0u);
    // A host that keeps talking and a target's MAC stay while a flood of new
    // MACs passes through the whole table twice.
    trv::mh_set_target(h, nth(7), 4);
    const int flood = 2 * trv::MACHASH_MAX;
    for (int i = 0; i < flood; ++i) {
        learn(nth(trv::MACHASH_MAX + i), 2);
        // nth(3) is learned again every 1000 insertions and stays recent, while nth(5) never is
        // and must go; nth(7) is never learned again and stays through its target.
        if (i % 1000 == 0) learn(nth(3), 1);
    }
    EXPECT_EQ(trv::mh_count(h), trv::MACHASH_MAX);
    // Each flood insertion into the full table gives exactly one entry away, so evicted equals
    // flood.
    EXPECT_EQ(h.evicted, uint64_t(flood));
    EXPECT_EQ(trv::mh_lookup(h, nth(3)), 1);
    EXPECT_EQ(trv::mh_target(h, nth(7)), 4);
    EXPECT_EQ(trv::mh_lookup(h, nth(5)), -1);
    EXPECT_EQ(trv::mh_lookup(h, nth(trv::MACHASH_MAX + flood - 1)), 2);
    int found = 0;
    // Every walked entry must also be found by lookup, and the walk must meet MACHASH_MAX of them.
    trv::mh_walk(h, [&](const trv::MHENTRY &e) { found += trv::mh_lookup(h, e.ethaddr) >= 0; });
    EXPECT_EQ(found, trv::MACHASH_MAX);

    // The listing stops after its bound and says what it left out.
    trv::StrOut o;
    trv::mh_show(h, d.t().ifs, o);
    std::vector<std::string> lines;
    std::istringstream in(o.text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // Two header lines, MACHASH_SHOWN entries, then the "more not shown" and "evicted" lines.
    ASSERT_EQ(lines.size(), size_t(2 + trv::MACHASH_SHOWN + 2));
    EXPECT_EQ(lines[lines.size() - 2],
              "  " + std::to_string(trv::MACHASH_MAX - trv::MACHASH_SHOWN) + " more not shown");
    EXPECT_EQ(lines.back(), "  " + std::to_string(flood) + " evicted to make room");
}

TEST_F(MacHash, TargetsAndForgottenInterfaces) {
    const ETHADDR a = mac(0, 0x16, 0x3e, 0, 0, 1), b = mac(0, 0x16, 0x3e, 0, 0, 2);
    EXPECT_EQ(trv::mh_lookup(h, a), -1);
    // No entry is made for an unknown MAC, so the count stays 0.
    trv::mh_set_target(h, a, 3); // unknown: nothing to tie
    EXPECT_EQ(trv::mh_target(h, a), -1);
    EXPECT_EQ(trv::mh_count(h), 0);

    learn(a, 1);
    learn(b, 2);
    EXPECT_EQ(trv::mh_lookup(h, a), 1);
    EXPECT_EQ(trv::mh_target(h, a), -1);
    trv::mh_set_target(h, a, 7);
    EXPECT_EQ(trv::mh_target(h, a), 7);

    // Only entries on interface 1 lose their interface and target; b on interface 2 is untouched.
    trv::mh_forget_interface(h, 1);
    EXPECT_EQ(trv::mh_lookup(h, a), -1);
    EXPECT_EQ(trv::mh_target(h, a), -1);
    EXPECT_EQ(trv::mh_lookup(h, b), 2);
    trv::mh_set_target(h, a, 9); // forgotten: ignored
    EXPECT_EQ(trv::mh_target(h, a), -1);

    // Coming back reuses the entry, on its new interface and without a target.
    learn(a, 3);
    EXPECT_EQ(trv::mh_lookup(h, a), 3);
    EXPECT_EQ(trv::mh_target(h, a), -1);
    // Still two entries: a's old entry was taken up again rather than a new one added.
    EXPECT_EQ(trv::mh_count(h), 2);
    // The streamed front() is built only when the log is not empty, so a's return is not logged as
    // a move.
    EXPECT_TRUE(logged().empty()) << logged().front();
}

TEST_F(MacHash, MovesAreLoggedSixTimesThenSuppressed) {
    const ETHADDR a = mac(0, 0x16, 0x3e, 0xaa, 0xbb, 0xcc);
    learn(a, 1);
    // Learning a on the same interface again is not a move.
    learn(a, 1);
    // Nine moves, each in a new second: the first six are logged, then one suppression line, and
    // the last two log nothing.
    for (int i = 0; i < 9; ++i) {
        next_second();
        int to = i % 2 == 0 ? 2 : 1;
        learn(a, to);
        ASSERT_EQ(trv::mh_lookup(h, a), to);
    }
    const std::string m12 =
        "6 address 00:16:3e:aa:bb:cc moving from interface eth1 to interface eth2";
    const std::string m21 =
        "6 address 00:16:3e:aa:bb:cc moving from interface eth2 to interface eth1";
    const std::string quiet = "6 address 00:16:3e:aa:bb:cc further warnings suppressed";
    EXPECT_EQ(logged(), (std::vector<std::string>{m12, m21, m12, m21, m12, m21, quiet}));

    // Detaching the interface starts the count afresh.
    trv::mh_forget_interface(h, 2);
    next_second();
    learn(a, 3);
    learn(a, 1);
    EXPECT_EQ(logged().back(),
              "6 address 00:16:3e:aa:bb:cc moving from interface eth3 to interface eth1");
    // Within one second a MAC that moves to and fro makes one line.
    learn(a, 3);
    learn(a, 1);
    // Two more moves within one second add nothing to the eight lines.
    EXPECT_EQ(logged().size(), 8u);
}

TEST_F(MacHash, MacsOfTheFeBlockMoveSilently) {
    // The first five bytes 00:00:00:00:fe put this MAC in the exempt block.
    const ETHADDR m = mac(0, 0, 0, 0, 0xfe, 0x07);
    for (int i = 0; i < 8; ++i) {
        learn(m, 1 + i % 3);
        EXPECT_EQ(trv::mh_lookup(h, m), 1 + i % 3);
    }
    EXPECT_TRUE(logged().empty());
    // Only the first five bytes exempt a MAC.
    learn(mac(0, 0, 0, 1, 0xfe, 0x07), 1);
    learn(mac(0, 0, 0, 1, 0xfe, 0x07), 2);
    EXPECT_EQ(logged().size(), 1u);
}

TEST_F(MacHash, CrowdedTableWarnsAtMostOncePerSecond) {
    auto nth = [](int i) { return mac(2, 0, 0, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)); };
    const std::string warn = "4 too many mac addresses (%d), potential attack";
    auto warning = [&](int n) {
        char s[80];
        snprintf(s, sizeof s, warn.c_str(), n);
        return std::string(s);
    };
    next_second();
    // 10001 new MACs set off no warning; the next one does, and reports 10001.
    for (int i = 0; i < 10001; ++i) learn(nth(i), 1);
    EXPECT_TRUE(logged().empty());
    learn(nth(10001), 1);
    EXPECT_EQ(logged(), std::vector<std::string>{warning(10001)});
    learn(nth(10002), 1);
    // In the same second a second new MAC is only counted, while the move still gets its own line.
    learn(nth(5), 2); // a move, not a new MAC
    EXPECT_EQ(logged().size(), 2u);
    EXPECT_NE(logged().back().find(" moving from "), std::string::npos);

    next_second();
    learn(nth(7), 1); // known: no warning
    learn(nth(10003), 1);
    learn(nth(10004), 1);
    // The next second's first new MAC warns and reports the one suppressed before it; nth(10004)
    // in that second is only counted.
    EXPECT_EQ(logged().back(), warning(10003) + " (1 similar messages suppressed)");
    EXPECT_EQ(logged().size(), 3u);
    EXPECT_EQ(trv::mh_count(h), 10005);
    // Only nth(5) moved to interface 2; every other entry stayed on 1.
    for (int i = 0; i < 10005; ++i) ASSERT_EQ(trv::mh_lookup(h, nth(i)), i == 5 ? 2 : 1);
}

TEST_F(MacHash, ShowListsLearnedMacsInTheOrderFirstSeen) {
    learn(mac(0, 0x16, 0x3e, 0, 0, 5), 3); // forgotten below
    learn(mac(2, 0, 0, 0, 0, 0), 1);
    learn(mac(0, 0, 0, 0, 2, 0), 2);
    learn(mac(6, 0, 10, 0, 0, 1), 1);
    learn(mac(0x52, 0x54, 0, 0x12, 0x34, 0x56), 2);
    trv::mh_set_target(h, mac(6, 0, 10, 0, 0, 1), 12);
    trv::mh_set_target(h, mac(0x52, 0x54, 0, 0x12, 0x34, 0x56), 5);
    // The MAC on interface 3 is forgotten and leaves the listing; MACs without a target show a
    // blank tg column.
    trv::mh_forget_interface(h, 3);
    trv::StrOut o;
    trv::mh_show(h, d.t().ifs, o);
    EXPECT_EQ(o.text, "  ethaddr           tg ifc \n"
                      "  ----------------- -- ----\n"
                      "  02:00:00:00:00:00    eth1\n"
                      "  00:00:00:00:02:00    eth2\n"
                      "  06:00:0a:00:00:01 12 eth1\n"
                      "  52:54:00:12:34:56  5 eth2\n");
}

} // namespace
