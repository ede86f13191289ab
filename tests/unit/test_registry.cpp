/*
 * Exercises the index registry, which maps an IPv4 address plus a network-order port to a nonzero
 * item. It covers insert, lookup, delete, the per-address hold check, the bucket hash, walk order
 * and entry reuse. The fixture's helpers apply htons to host ports; tests that need exact port
 * bytes pass wire() values straight to the ir_ calls. item() reports a missing key as 0, so every
 * inserted item is nonzero. Tests also read the registry's registered count, list head and pool
 * chunk count directly.
 */
#include "fixture.hpp"
#include "trv/engine/registry.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <vector>

using trv::be16;
using trv::IP4ADDR;

namespace {

IP4ADDR ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return IP4ADDR{{a, b, c, d}};
}

// A port given by its two bytes as they appear on the wire.
be16 wire(uint8_t p1, uint8_t p2) {
    // Copies the two bytes into the be16 unchanged, so the key holds them in this order on any
    // host byte order.
    be16 p;
    uint8_t bytes[2] = {p1, p2};
    memcpy(&p, bytes, 2);
    return p;
}

class Registry : public ::testing::Test {
  protected:
    void insert(IP4ADDR a, uint16_t port, int item) {
        trv::ir_insert(d.t(), r, a, htons(port), item);
    }
    // The item that owns the key, 0 when the key is not registered.
    int item(IP4ADDR a, uint16_t port) const {
        const trv::IRENTRY *e = trv::ir_lookup(r, a, htons(port));
        return e ? e->item : 0;
    }
    std::vector<int> walked() const {
        std::vector<int> items;
        trv::ir_walk(r, [&](const trv::IRENTRY &e) { items.push_back(e.item); });
        return items;
    }

    // Supplies the state that ir_insert takes as its first argument.
    trv::test::Daemon d;
    trv::INDEXREGISTRY r;
};

TEST_F(Registry, ServerWithTwoPortsOwnsBothKeysUntilUnregistered) {
    const IP4ADDR vip = ip(10, 0, 0, 5), any = ip(255, 255, 255, 255);
    insert(vip, 21, 1);
    insert(vip, 20, 1);
    // The all-ones address with port 0 is an ordinary key: the cases show it matches only itself.
    insert(any, 0, 7);
    struct Case {
        IP4ADDR a;
        uint16_t port;
        int want;
    };
    const Case cases[] = {
        {vip, 21, 1},
        {vip, 20, 1},
        {vip, 0, 0},
        {vip, 22, 0},
        {vip, 21 << 8, 0},
        {any, 0, 7},
        {any, 21, 0},
        {ip(10, 0, 0, 6), 21, 0},
        {ip(5, 0, 0, 10), 21, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(item(c.a, c.port), c.want)
            << int(c.a.b[0]) << "." << int(c.a.b[3]) << ":" << c.port;
    // Two ports of one server make two keys, so the three inserts give three registered.
    EXPECT_EQ(r.registered, 3);

    trv::ir_delete(r, vip, htons(21));
    trv::ir_delete(r, vip, htons(20));
    EXPECT_EQ(item(vip, 21), 0);
    EXPECT_EQ(item(vip, 20), 0);
    EXPECT_EQ(item(any, 0), 7);
    EXPECT_EQ(r.registered, 1);
    EXPECT_EQ(walked(), std::vector<int>{7});
}

TEST_F(Registry, AnyPortKeyIsSeparateFromPortKeys) {
    const IP4ADDR a = ip(192, 168, 1, 10);
    insert(a, 80, 3);
    // Port 0 does not stand for every port of the address: the lookup finds nothing until its own
    // key is inserted.
    EXPECT_EQ(item(a, 0), 0);
    insert(a, 0, 4);
    EXPECT_EQ(item(a, 0), 4);
    EXPECT_EQ(item(a, 80), 3);
    // 0 reads the same in both byte orders, so no htons is needed.
    trv::ir_delete(r, a, 0);
    EXPECT_EQ(item(a, 0), 0);
    EXPECT_EQ(item(a, 80), 3);
}

// The per-address count lets a frame skip the lookups only while no key of
// its address is left, whatever the ports; replacing a key counts it once.
TEST_F(Registry, AnAddressIsHeldUntilItsLastKeyGoes) {
    const IP4ADDR a = ip(192, 168, 1, 10), other = ip(192, 168, 1, 11);
    EXPECT_FALSE(trv::ir_may_hold(r, a));
    insert(a, 80, 3);
    // Replaces the item of a:80 and counts the key once, so a single delete of port 80 below
    // clears the address.
    insert(a, 80, 4);
    insert(a, 0, 5);
    trv::ir_delete(r, a, 0);
    EXPECT_TRUE(trv::ir_may_hold(r, a));
    trv::ir_delete(r, a, htons(80));
    EXPECT_FALSE(trv::ir_may_hold(r, a));
    trv::ir_delete(r, a, htons(80)); // not there any more: nothing to count
    insert(other, 0, 6);
    // a stays unheld after another address is added, so the repeated delete left its count at
    // zero.
    EXPECT_FALSE(trv::ir_may_hold(r, a));
    EXPECT_TRUE(trv::ir_may_hold(r, other));
}

TEST_F(Registry, BucketHashesAddressThenWirePortBytes) {
    struct Case {
        IP4ADDR a;
        be16 port;
        unsigned bucket;
    };
    // The expected buckets pin the hash. wire() fixes the port bytes, so these values hold on any
    // host byte order. A change to the hash or to the bucket count needs this table updated.
    const Case cases[] = {
        {ip(0, 0, 0, 0), wire(0, 0), 0},
        {ip(0, 0, 0, 0), wire(0, 1), 1},
        {ip(0, 0, 0, 0), wire(1, 0), 31},
        {ip(1, 0, 0, 0), wire(0, 0), 159},
        {ip(255, 255, 255, 255), wire(255, 255), 928},
        {ip(10, 0, 0, 5), wire(0, 21), 272},
        {ip(10, 0, 0, 5), wire(0, 20), 271},
    };
    for (const Case &c : cases) EXPECT_EQ(trv::ir_bucket(c.a, c.port), c.bucket);
}

TEST_F(Registry, KeysSharingABucketStayApart) {
    // Port bytes (0, 31) and (1, 0) land in the same bucket.
    const IP4ADDR a = ip(10, 0, 0, 5);
    // Guards the premise: if these keys stop colliding, the test fails here instead of passing
    // without exercising a shared bucket.
    ASSERT_EQ(trv::ir_bucket(a, wire(0, 31)), trv::ir_bucket(a, wire(1, 0)));
    trv::ir_insert(d.t(), r, a, wire(0, 31), 1);
    trv::ir_insert(d.t(), r, a, wire(1, 0), 2);
    EXPECT_EQ(trv::ir_lookup(r, a, wire(0, 31))->item, 1);
    EXPECT_EQ(trv::ir_lookup(r, a, wire(1, 0))->item, 2);
    trv::ir_delete(r, a, wire(1, 0));
    EXPECT_EQ(trv::ir_lookup(r, a, wire(1, 0)), nullptr);
    EXPECT_EQ(trv::ir_lookup(r, a, wire(0, 31))->item, 1);
}

TEST_F(Registry, WalkIsNewestFirstAndReplacingKeepsThePlace) {
    // Each new key goes to the front of the list, so the walk returns items newest first.
    for (int i = 1; i <= 4; ++i) insert(ip(10, 0, 0, uint8_t(i)), 80, i);
    EXPECT_EQ(walked(), (std::vector<int>{4, 3, 2, 1}));

    insert(ip(10, 0, 0, 2), 80, 22); // same key: only the item changes
    EXPECT_EQ(walked(), (std::vector<int>{4, 3, 22, 1}));
    EXPECT_EQ(r.registered, 4);

    trv::ir_delete(r, ip(10, 0, 0, 3), htons(80));
    trv::ir_delete(r, ip(10, 0, 0, 3), htons(80)); // already gone
    EXPECT_EQ(walked(), (std::vector<int>{4, 22, 1}));
    insert(ip(10, 0, 0, 3), 80, 3);
    // A deleted key inserted again counts as new, so it goes to the front, and registered is back
    // to 4.
    EXPECT_EQ(walked(), (std::vector<int>{3, 4, 22, 1}));
    EXPECT_EQ(r.registered, 4);

    // The tick may unregister the target it is visiting.
    std::vector<int> seen;
    trv::ir_walk(r, [&](const trv::IRENTRY &e) {
        seen.push_back(e.item);
        // Deleting the entry being visited must not end the walk: the entries after it, 22 and 1,
        // are still visited.
        if (e.item == 4) trv::ir_delete(r, e.addr, e.port);
    });
    EXPECT_EQ(seen, (std::vector<int>{3, 4, 22, 1}));
    EXPECT_EQ(walked(), (std::vector<int>{3, 22, 1}));
}

TEST_F(Registry, DeletedEntriesAreReusedBeforeTheHeapIsAskedAgain) {
    auto chunks = [&] { return static_cast<int>(r.pool.chunks()); };
    // Key i is 10.1.(i>>8).(i&255), distinct for every i below 65536.
    auto key = [](int i) { return ip(10, 1, uint8_t(i >> 8), uint8_t(i)); };
    // Two full chunks plus 100 need a third chunk; the second round still ending at 3 chunks shows
    // that the entries freed in round one were reused.
    const int keys = 2 * trv::REGISTRY_CHUNK + 100;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < keys; ++i) insert(key(i), 443, i + 1);
        EXPECT_EQ(r.registered, keys);
        EXPECT_EQ(chunks(), 3);
        for (int i = 0; i < keys; ++i) ASSERT_EQ(item(key(i), 443), i + 1);
        // Every other key first, so that each deleted entry has neighbours
        // on both sides of the list.
        std::vector<int> odd;
        // Going down from the highest i and deleting even i leaves the odd keys, collected here in
        // the same newest-first order the walk uses.
        for (int i = keys - 1; i >= 0; --i)
            if (i % 2)
                odd.push_back(i + 1);
            else
                trv::ir_delete(r, key(i), htons(443));
        EXPECT_EQ(walked(), odd);
        for (int i = keys - 1; i >= 0; i -= 2) trv::ir_delete(r, key(i), htons(443));
        EXPECT_EQ(r.registered, 0);
        // The list head is 0 once every key is gone.
        EXPECT_EQ(r.list, 0u);
    }
}

} // namespace
