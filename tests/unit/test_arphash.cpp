/*
 * Tests the ARP hash table: the bucket function, insert, lookup and delete, walk order, reuse of
 * freed entries, the bound on learned entries, and the two text listings. Each test starts from an
 * empty table h; entries are added through ah_insert or ah_learn with the fixture daemon's engine
 * state. Tests set the entry flags by hand, the way configuration would leave them, and then check
 * what the table keeps, drops or prints.
 */
#include "fixture.hpp"
#include "trv/engine/arphash.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using trv::ARPENTRY;
using trv::ETHADDR;
using trv::IP4ADDR;

namespace {

// Octets are taken in wire order, so ip(10, 0, 0, 1) is 10.0.0.1.
IP4ADDR ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return IP4ADDR{{a, b, c, d}};
}

ETHADDR mac(uint8_t m0, uint8_t m1, uint8_t m2, uint8_t m3, uint8_t m4, uint8_t m5) {
    return ETHADDR{{m0, m1, m2, m3, m4, m5}};
}

// A value-initialized, all-zero MAC, as an entry holds while its hardware address is unknown.
const ETHADDR unresolved;

class ArpHash : public ::testing::Test {
  protected:
    // The MAC defaults to unresolved, so inserting a known address this way resets only its MAC.
    ARPENTRY *insert(IP4ADDR a, ETHADDR m = unresolved) { return trv::ah_insert(d.t(), h, a, m); }
    std::vector<int> walked_last_bytes() {
        std::vector<int> v;
        trv::ah_walk(static_cast<const trv::ARPHASH &>(h),
                     [&](const ARPENTRY &e) { v.push_back(e.ipaddr.b[2] * 256 + e.ipaddr.b[3]); });
        return v;
    }

    trv::test::Daemon d;
    trv::ARPHASH h;
};

TEST_F(ArpHash, BucketIsPolynomialModulo4999) {
    struct Case {
        IP4ADDR a;
        unsigned bucket;
    };
    const Case cases[] = {
        {ip(0, 0, 0, 0), 0},     {ip(0, 0, 0, 1), 1},
        {ip(1, 0, 0, 0), 4796},  {ip(255, 255, 255, 255), 1490},
        {ip(10, 1, 1, 1), 3962}, {ip(0, 0, 161, 9), 1},
    };
    for (const Case &c : cases) EXPECT_EQ(trv::ah_bucket(c.a), c.bucket);
}

TEST_F(ArpHash, InsertOfAKnownAddressOnlyChangesTheMac) {
    const IP4ADDR a = ip(10, 0, 0, 20);
    EXPECT_EQ(trv::ah_lookup(h, a), nullptr);
    ARPENTRY *e = insert(a, mac(0, 0x11, 0x22, 0x33, 0x44, 0x55));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->ethaddr, mac(0, 0x11, 0x22, 0x33, 0x44, 0x55));
    // The defaults of an address learned from traffic.
    EXPECT_EQ((std::vector<int>{e->vis, e->vip, e->fix, e->psv, e->loc, e->tgt_set, e->tgt,
                                int(e->seen), e->cntr, e->net}),
              (std::vector<int>{0, 0, 0, 1, 0, 0, -1, 0, 0, 0}));

    e->vis = 1;
    e->psv = 0;
    e->tgt_set = 1;
    e->tgt = 4;
    e->seen = 77;
    e->cntr = 9;
    e->net = 2;
    EXPECT_EQ(insert(a), e); // as `arp` does: the MAC is reset, the rest stays
    EXPECT_EQ(e->ethaddr, unresolved);
    EXPECT_EQ((std::vector<int>{e->vis, e->psv, e->tgt_set, e->tgt, int(e->seen), e->cntr, e->net}),
              (std::vector<int>{1, 0, 1, 4, 77, 9, 2}));
    EXPECT_EQ(trv::ah_lookup(h, a), e);
}

TEST_F(ArpHash, DeleteRemovesOnlyItsAddressAndFreshEntriesForgetTheOldOne) {
    const IP4ADDR a = ip(10, 1, 1, 40), b = ip(10, 1, 2, 9); // the same bucket
    ASSERT_EQ(trv::ah_bucket(a), trv::ah_bucket(b));
    ARPENTRY *ea = insert(a, mac(6, 0, 10, 1, 1, 40));
    ea->vip = ea->vis = ea->fix = ea->loc = ea->tgt_set = 1;
    ea->psv = 0;
    ea->tgt = 3;
    ea->net = 4;
    ea->seen = 5;
    ea->cntr = 6;
    insert(b);
    trv::ah_delete(h, ip(10, 1, 1, 41)); // unknown: nothing happens
    trv::ah_delete(h, a);
    EXPECT_EQ(trv::ah_lookup(h, a), nullptr);
    ASSERT_NE(trv::ah_lookup(h, b), nullptr);

    ARPENTRY *c = insert(ip(192, 168, 0, 1), mac(0, 1, 2, 3, 4, 5));
    EXPECT_EQ((std::vector<int>{c->vis, c->vip, c->fix, c->psv, c->loc, c->tgt_set, c->tgt,
                                int(c->seen), c->cntr, c->net}),
              (std::vector<int>{0, 0, 0, 1, 0, 0, -1, 0, 0, 0}));
    EXPECT_EQ(walked_last_bytes(), (std::vector<int>{1, 2 * 256 + 9}));
}

TEST_F(ArpHash, WalkGoesUpTheBucketsNewestFirstAndMayDeleteAsItGoes) {
    insert(ip(10, 1, 1, 40)); // bucket 4001
    insert(ip(10, 0, 0, 20)); // 2989
    insert(ip(10, 1, 2, 9));  // 4001, newer
    insert(ip(10, 0, 0, 1));  // 2970
    insert(ip(10, 0, 0, 99)); // 3068
    EXPECT_EQ(walked_last_bytes(), (std::vector<int>{1, 20, 99, 2 * 256 + 9, 256 + 40}));

    int visited = 0;
    // Deleting the entry under visit must not cut the walk short: all five entries are still
    // visited.
    trv::ah_walk(h, [&](ARPENTRY &e) {
        ++visited;
        trv::ah_delete(h, e.ipaddr);
    });
    EXPECT_EQ(visited, 5);
    EXPECT_TRUE(walked_last_bytes().empty());
}

TEST_F(ArpHash, DeletedEntriesAreReusedBeforeTheHeapIsAskedAgain) {
    auto chunks = [&] { return static_cast<int>(h.pool.chunks()); };
    // ARPHASH_CHUNK + 10 entries need a second chunk. Finding exactly 2 chunks again in round two
    // shows the deleted entries were reused instead of taking a third chunk.
    const int n = trv::ARPHASH_CHUNK + 10;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < n; ++i) insert(ip(172, 16, uint8_t(i >> 8), uint8_t(i)));
        EXPECT_EQ(chunks(), 2);
        for (int i = 0; i < n; ++i)
            ASSERT_NE(trv::ah_lookup(h, ip(172, 16, uint8_t(i >> 8), uint8_t(i))), nullptr);
        for (int i = 0; i < n; ++i) trv::ah_delete(h, ip(172, 16, uint8_t(i >> 8), uint8_t(i)));
        EXPECT_TRUE(walked_last_bytes().empty());
    }
}

TEST_F(ArpHash, LearnedEntriesAreBoundedOldestFirstAndConfiguredOnesStay) {
    auto nth = [](int i) { return ip(10, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)); };
    auto learn = [&](int i) { return trv::ah_learn(d.t(), h, nth(i), mac(2, 0, 0, 0, 0, 1)); };
    const int max = trv::ARPHASH_LEARNED_MAX;
    for (int i = 0; i < max; ++i) learn(i);
    // Taken into the configuration after it was learned: no longer learned.
    ARPENTRY *e = trv::ah_lookup(h, nth(0));
    e->psv = 0;
    e->tgt_set = 1;
    learn(5); // known: refreshed, not learned twice
    EXPECT_EQ(h.evicted, 0u);
    // Entry 0 left the learned set, leaving max - 1 learned entries. Adding 100 more needs 99
    // evictions to get back to max. They take nth(1) to nth(99) in learn order, nth(5) included
    // despite its refresh. The walk then counts max learned entries plus the configured one.
    for (int i = max; i < max + 100; ++i) learn(i);
    EXPECT_EQ(h.evicted, 99u); // the configured entry made no room
    EXPECT_NE(trv::ah_lookup(h, nth(0)), nullptr);
    for (int i = 1; i <= 99; ++i) ASSERT_EQ(trv::ah_lookup(h, nth(i)), nullptr) << i;
    for (int i = 100; i < max + 100; ++i) ASSERT_NE(trv::ah_lookup(h, nth(i)), nullptr) << i;
    int entries = 0;
    trv::ah_walk(h, [&](const ARPENTRY &) { ++entries; });
    EXPECT_EQ(entries, max + 1);
}

class ArpHashShow : public ArpHash {
  protected:
    // Each printed age is now minus seen, so seen = now - 5 shows as 5.
    static constexpr unsigned now = 200000;
    ArpHashShow() {
        ARPENTRY *e = insert(ip(192, 168, 7, 200), mac(0, 0xaa, 0xbb, 0xcc, 0xdd, 0xee));
        e->net = 2; // learned long ago
        e->seen = now - 100000;
        e = insert(ip(10, 0, 0, 1), mac(6, 0, 10, 0, 0, 1)); // a network's real address
        e->vip = e->fix = 1;
        e->psv = 0;
        e->net = 1;
        e = insert(ip(10, 0, 0, 20), mac(0, 0x11, 0x22, 0x33, 0x44, 0x55)); // a target
        e->tgt_set = 1;
        e->tgt = 12;
        e->psv = 0;
        e->cntr = 7;
        e->seen = now - 5;
        e = insert(ip(10, 0, 0, 77)); // a loopback target, unresolved
        e->tgt_set = e->loc = 1;
        e->tgt = 1000;
        e->psv = 0;
        e->cntr = 3;
        e = insert(ip(10, 0, 3, 5), mac(6, 0, 10, 0, 3, 5)); // a vip line
        e->vip = e->vis = 1;
        e->psv = 0;
        e->net = 10;
        e = insert(ip(10, 0, 0, 99)); // an arp line
        e->vis = 1;
        e->psv = 0;
        e->cntr = 12;
        e->seen = now - 99999;
    }
};

TEST_F(ArpHashShow, Arphash) {
    trv::StrOut o;
    trv::ah_show(h, now, o);
    // Rows follow walk order. tgt, net and age print "-" when tgt_set, net or seen is zero, and
    // cntr prints "-" on vip entries. An age of 100000 prints as old, while 99999 still prints as
    // a number.
    EXPECT_EQ(o.text, "  ipaddr          ethaddr            tgt net  cntr   age flags\n"
                      "  --------------- ----------------- ---- --- ----- ----- -----------\n"
                      "  192.168.7.200   00:aa:bb:cc:dd:ee    -   2     0   old psv \n"
                      "  10.0.0.1        06:00:0a:00:00:01    -   1     -     - vip fix \n"
                      "  10.0.0.20       00:11:22:33:44:55   12   -     7     5 \n"
                      "  10.0.0.77       00:00:00:00:00:00 1000   -     3     - loc \n"
                      "  10.0.3.5        06:00:0a:00:03:05    -  10     -     - vip vis \n"
                      "  10.0.0.99       00:00:00:00:00:00    -   -    12 99999 vis \n");
}

TEST_F(ArpHashShow, Vips) {
    trv::StrOut o;
    trv::ah_show_vips(h, o);
    // Only entries with vip set are listed, each followed by its net value.
    EXPECT_EQ(o.text, "  ipaddr          ethaddr           n\n"
                      "  --------------- -------------------\n"
                      "  10.0.0.1        06:00:0a:00:00:01 1\n"
                      "  10.0.3.5        06:00:0a:00:03:05 10\n");
}

} // namespace
