// The data path driven with crafted frames through socketpair slots: what
// goes out, where, and what the tables learn.
#include "fixture.hpp"
#include "framebuilder.hpp"
#include "trv/common/clock.hpp"
#include "trv/engine/arphash.hpp"
#include "trv/engine/dispatch.hpp"
#include "trv/engine/machash.hpp"
#include "trv/process/tick.hpp"

#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <vector>

using trv::test::Bytes;
using trv::test::Daemon;
using trv::test::FrameBuilder;

namespace {

// Two networks on two interfaces: 198.51.100.0/24 (real .2, virt .1) on eth1
// and 203.0.113.0/24 (real .2) on eth2.
class Dispatch : public ::testing::Test {
  protected:
    // Both interfaces are fake slots whose peer sockets see what the daemon sends; every
    // configuration command must print nothing.
    void SetUp() override {
        eth1 = d.fake_interface("eth1", &peer1);
        eth2 = d.fake_interface("eth2", &peer2);
        for (const char *line : {"network 1 addr 198.51.100.0", "network 1 mask 255.255.255.0",
                                 "network 1 real 198.51.100.2", "network 1 virt 198.51.100.1",
                                 "network 1 interface eth1", "network 2 addr 203.0.113.0",
                                 "network 2 mask 255.255.255.0", "network 2 real 203.0.113.2",
                                 "network 2 interface eth2", "commit networks 1,2"})
            ASSERT_EQ(d.out(line), "") << line;
        // Discards what setup sent so each test starts with empty peers; frames_sent takes the
        // frames it returns, which these discarded calls rely on.
        sent(peer1);
        sent(peer2);
    }
    std::vector<Bytes> sent(int peer) { return trv::test::frames_sent(peer); }
    // Hands the frame to dispatch as if it had arrived on slot, with its exact length.
    void in(int slot, Bytes f) { trv::dispatch(d.t(), slot, f.data(), static_cast<int>(f.size())); }

    Daemon d;
    int eth1 = -1, eth2 = -1, peer1 = -1, peer2 = -1;
};

// HOST1 and HOST2 are plain unicast hosts. VIRT1 has the shape of the generated MAC checked in the
// forwarding test, 06:00 then four address bytes, here those of network 1's virt address.
const char *HOST1 = "02:00:00:00:00:51";
const char *HOST2 = "02:00:00:00:00:52";
const char *VIRT1 = "06:00:c6:33:64:01";

// An ICMP type 8 echo request from HOST1; payload sets the data length, so callers can pick an odd
// one.
Bytes ping(const char *dst_mac, const char *src_ip, const char *dst_ip, int payload = 56) {
    return FrameBuilder()
        .eth(dst_mac, HOST1)
        .ip(src_ip, dst_ip)
        .icmp(8, 0x1234, 7)
        .payload(payload)
        .build();
}

// A broadcast of a type the daemon does not handle is still enough to learn HOST2 on the slot it
// came in on.
TEST_F(Dispatch, LearnsTheSourceMac) {
    in(eth2, FrameBuilder().eth("ff:ff:ff:ff:ff:ff", HOST2).ethertype(0x88b5).payload(46).build());
    EXPECT_EQ(trv::mh_lookup(d.t().mac, trv::test::mac(HOST2)), eth2);
}

TEST_F(Dispatch, AnswersPingsOfOwnAddressesOnAttachedInterfaces) {
    struct Case {
        const char *what;
        int slot;
        const char *dst;
        int localvirt;
        bool answered;
    };
    // With localvirt 1 the virt address gets no answer while the real one still does; the virt
    // address reached on the other network's interface gets none either.
    const Case cases[] = {
        {"virt", eth1, "198.51.100.1", 0, true},
        {"real", eth1, "198.51.100.2", 0, true},
        {"virt, wrong interface", eth2, "198.51.100.1", 0, false},
        {"virt with localvirt", eth1, "198.51.100.1", 1, false},
        {"real with localvirt", eth1, "198.51.100.2", 1, true},
    };
    for (const auto &c : cases) {
        d.run("set localvirt " + std::to_string(c.localvirt));
        // 57 bytes of data give an odd ICMP length, which the reply's checksum must handle.
        Bytes req = ping(VIRT1, "198.51.100.50", c.dst, 57); // odd length
        in(c.slot, req);
        auto out = sent(c.slot == eth1 ? peer1 : peer2);
        ASSERT_EQ(out.size(), c.answered ? 1u : 0u) << c.what;
        if (!c.answered) continue;
        const Bytes &r = out[0];
        ASSERT_EQ(r.size(), req.size()) << c.what;
        EXPECT_EQ(trv::test::bad_checksums(r), "") << c.what;
        // The reply goes back to the request's source MAC.
        EXPECT_EQ(Bytes(r.begin(), r.begin() + 6), Bytes(req.begin() + 6, req.begin() + 12));
        // The reply's source IP (bytes 26–29) is the request's destination IP (bytes 30–33).
        EXPECT_EQ(Bytes(r.begin() + 26, r.begin() + 30), Bytes(req.begin() + 30, req.begin() + 34));
        // Byte 34 is the ICMP type just after a 20-byte IPv4 header.
        EXPECT_EQ(r[34], 0); // echo reply
        EXPECT_TRUE(sent(peer2).empty());
    }
}

TEST_F(Dispatch, SwitchesOnlyWithL2switch) {
    // Learns HOST2 on eth2 first, so that to_h2 is a known unicast.
    in(eth2, FrameBuilder().eth("ff:ff:ff:ff:ff:ff", HOST2).ethertype(0x88b5).payload(46).build());
    Bytes bcast =
        FrameBuilder().eth("ff:ff:ff:ff:ff:ff", HOST1).ethertype(0x88b5).payload(46).build();
    Bytes to_h2 = FrameBuilder().eth(HOST2, HOST1).ethertype(0x88b5).payload(46).build();
    // Addressed to HOST1, which the broadcast taught on eth1; a frame for the interface it came in
    // on goes nowhere.
    Bytes to_h1 = FrameBuilder().eth(HOST1, HOST1).ethertype(0x88b5).payload(46).build();
    // Each kind of frame must cross to eth2 only with l2switch on, and then exactly once.
    for (int l2 : {0, 1}) {
        d.run(l2 ? "l2switch" : "no l2switch");
        in(eth1, bcast);
        EXPECT_EQ(sent(peer2).size(), l2 ? 1u : 0u) << "broadcast, l2switch " << l2;
        in(eth1, to_h2);
        EXPECT_EQ(sent(peer2).size(), l2 ? 1u : 0u) << "known unicast, l2switch " << l2;
        in(eth1, to_h1); // learned on the arrival interface
        EXPECT_TRUE(sent(peer1).empty());
        EXPECT_TRUE(sent(peer2).empty());
    }
    // VRRP advertisements are never switched
    in(eth1, FrameBuilder().eth("01:00:5e:00:00:12", HOST1).ethertype(0x0800).payload(46).build());
    EXPECT_TRUE(sent(peer2).empty());
}

TEST_F(Dispatch, ForwardsBetweenNetworksOnceTheNeighbourIsResolved) {
    d.run("set ipforwarding 1");
    trv::uptime_seconds(d.t()); // the clock starts
    Bytes f = FrameBuilder()
                  .eth(VIRT1, HOST1)
                  .ip("198.51.100.50", "203.0.113.50")
                  .udp(5000, 53)
                  .payload(20)
                  .build();
    in(eth1, f);
    // dropped; one ARP request from network 2's service address
    auto req = sent(peer2);
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0][12], 0x08);
    EXPECT_EQ(req[0][13], 0x06);
    EXPECT_EQ(Bytes(req[0].begin() + 38, req[0].begin() + 42), (Bytes{203, 0, 113, 50}));
    const trv::ARPENTRY *e = trv::ah_lookup(d.t().arp, trv::test::ip4("203.0.113.50"));
    ASSERT_NE(e, nullptr);
    // The request leaves an entry for the address with psv set to 1.
    EXPECT_EQ(e->psv, 1);
    in(eth1, f); // still unresolved: no second request in the same second
    EXPECT_TRUE(sent(peer2).empty());
    // A neighbour that missed the first request is asked again, once a second
    // while frames want it; the frames themselves never leave with a zero MAC.
    d.run("l2switch");
    // Two frames per second test the once-a-second limit; the empty sent(peer1) shows neither
    // frame was switched back while l2switch is on.
    for (int second = 1; second <= 3; ++second) {
        d.platform.clock += 1;
        trv::uptime_seconds(d.t());
        in(eth1, f);
        in(eth1, f);
        auto again = sent(peer2);
        ASSERT_EQ(again.size(), 1u) << second;
        EXPECT_EQ(again[0][12], 0x08);
        EXPECT_EQ(again[0][13], 0x06);
        EXPECT_TRUE(sent(peer1).empty());
    }
    d.run("no l2switch");

    // Resolving by hand needs both tables: the address to HOST2, and HOST2 to eth2.
    trv::ah_insert(d.t(), d.t().arp, trv::test::ip4("203.0.113.50"), trv::test::mac(HOST2));
    trv::mh_insert(d.t(), d.t().mac, trv::test::mac(HOST2), eth2);
    in(eth1, f);
    auto out = sent(peer2);
    ASSERT_EQ(out.size(), 1u);
    // The destination is HOST2, and the source is network 2's real MAC, 06:00 followed by
    // 203.0.113.2.
    EXPECT_EQ(Bytes(out[0].begin(), out[0].begin() + 6), (Bytes{2, 0, 0, 0, 0, 0x52}));
    EXPECT_EQ(Bytes(out[0].begin() + 6, out[0].begin() + 12),
              (Bytes{0x06, 0x00, 203, 0, 113, 2})); // network 2 has no virt: its real MAC
    // From the ethertype on, the frame leaves unchanged byte for byte.
    EXPECT_EQ(Bytes(out[0].begin() + 12, out[0].end()), Bytes(f.begin() + 12, f.end()));

    // With forwarding off the same frame goes nowhere.
    d.run("set ipforwarding 0");
    in(eth1, f);
    EXPECT_TRUE(sent(peer2).empty());
}

TEST_F(Dispatch, FramesToAnOwnMacAreNeverSwitched) {
    d.run("l2switch");
    auto udp = [](const char *dst_mac) {
        return FrameBuilder().eth(dst_mac, HOST1).ip("198.51.100.50", "8.8.8.8").udp(5000, 53);
    };
    // Returns a copy of f with the byte at at set to v.
    auto with = [](Bytes f, size_t at, uint8_t v) {
        f[at] = v;
        return f;
    };
    Bytes ok = udp(VIRT1).build();
    Bytes tagged = ok;
    // Inserts a four-byte 802.1Q tag (type 0x8100, VLAN 5) after the two MACs.
    tagged.insert(tagged.begin() + 12, {0x81, 0x00, 0x00, 0x05});
    struct Case {
        const char *what;
        Bytes frame;
        trv::DropReason why;
    };
    // Offset 14 is the IPv4 version and header length byte, so 0x44 means a 4-word header; offsets
    // 16–17 hold the total length, here 12. Each case must be dropped for exactly its reason and
    // not switched, although l2switch is on.
    const Case cases[] = {
        {"header length below 5", with(ok, 14, 0x44), trv::DROP_BAD_IPV4},
        {"total length below the header", with(with(ok, 16, 0), 17, 12), trv::DROP_BAD_IPV4},
        {"VLAN tag", tagged, trv::DROP_VLAN},
        {"another type", FrameBuilder().eth(VIRT1, HOST1).ethertype(0x88b5).payload(46).build(),
         trv::DROP_OWN_MAC},
        {"IPv4 nobody routes (ipforwarding off)", ok, trv::DROP_OWN_MAC},
        {"a server's generated MAC", udp("06:00:c6:33:64:77").build(), trv::DROP_OWN_MAC},
    };
    for (const Case &c : cases) {
        // Reading the count before each frame lets all cases share one daemon.
        uint64_t before = d.t().drops.count[c.why];
        in(eth1, c.frame);
        EXPECT_TRUE(sent(peer1).empty()) << c.what;
        EXPECT_TRUE(sent(peer2).empty()) << c.what;
        EXPECT_EQ(d.t().drops.count[c.why], before + 1) << c.what;
    }
    // A foreign unicast MAC is still switched.
    in(eth2, FrameBuilder().eth("ff:ff:ff:ff:ff:ff", HOST2).ethertype(0x88b5).payload(46).build());
    // A header refused as bad above still crosses to eth2 when the frame is addressed to HOST2.
    in(eth1, with(udp(HOST2).build(), 14, 0x44));
    EXPECT_EQ(sent(peer2).size(), 1u);
    EXPECT_NE(d.out("show drops").find("  VLAN-tagged"), std::string::npos);
}

TEST_F(Dispatch, AnUnresolvedNextHopAgesOutWhenNoFrameWantsIt) {
    d.run("set ipforwarding 1");
    trv::uptime_seconds(d.t()); // the clock starts
    Bytes f =
        FrameBuilder().eth(VIRT1, HOST1).ip("198.51.100.50", "203.0.113.77").udp(5, 53).build();
    in(eth1, f);
    ASSERT_NE(trv::ah_lookup(d.t().arp, trv::test::ip4("203.0.113.77")), nullptr);
    // Runs ARPHASH_UNRESOLVED_AGE + 1 one-second ticks with no frame asking for the address.
    for (unsigned s = 1; s <= trv::ARPHASH_UNRESOLVED_AGE + 1; ++s) {
        d.platform.clock += 1;
        d.t().last_tick = trv::uptime_seconds(d.t());
        trv::periodic_tick(d.t());
    }
    EXPECT_EQ(trv::ah_lookup(d.t().arp, trv::test::ip4("203.0.113.77")), nullptr);
    // A target whose address was learned from traffic first is kept resolved
    // from its commit on, like any target.
    in(eth1, f);
    d.run("target 9 ipaddr 203.0.113.77");
    d.run("commit target 9"); // warns: no server, no check
    const trv::ARPENTRY *e = trv::ah_lookup(d.t().arp, trv::test::ip4("203.0.113.77"));
    ASSERT_NE(e, nullptr);
    // After the commit the entry belongs to target 9 and psv reads 0.
    EXPECT_EQ(e->psv, 0);
    EXPECT_EQ(e->tgt, 9);
}

TEST_F(Dispatch, ForwardsToTheGatewayOutsideTheNetworks) {
    d.run("set ipforwarding 1");
    d.run("gateway 203.0.113.254");
    Bytes f = FrameBuilder().eth(VIRT1, HOST1).ip("198.51.100.50", "8.8.8.8").udp(5000, 53).build();
    in(eth1, f);
    // The gateway is not resolved: the frame waits for no one, the gateway is
    // asked, and never with an all-zero destination MAC.
    auto asked = sent(peer2);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(Bytes(asked[0].begin() + 12, asked[0].begin() + 14), (Bytes{0x08, 0x06}));
    EXPECT_EQ(Bytes(asked[0].begin() + 38, asked[0].begin() + 42), (Bytes{203, 0, 113, 254}));
    // The dropped frame is charged to DROP_UNRESOLVED.
    EXPECT_EQ(d.t().drops.count[trv::DROP_UNRESOLVED], 1u);
    trv::ah_insert(d.t(), d.t().arp, trv::test::ip4("203.0.113.254"), trv::test::mac(HOST2));
    trv::mh_insert(d.t(), d.t().mac, trv::test::mac(HOST2), eth2);
    in(eth1, f);
    auto out = sent(peer2);
    ASSERT_EQ(out.size(), 1u);
    // Byte 5 is the last byte of the destination MAC, 0x52 from HOST2.
    EXPECT_EQ(out[0][5], 0x52);
    // Without a gateway, an off-network destination is dropped.
    d.run("no gateway");
    in(eth1, f);
    EXPECT_TRUE(sent(peer2).empty());
}

// Feeds every prefix of 0 to size − 1 bytes of four frames with switching and forwarding both on:
// a ping to the virt address, TCP to be forwarded, UDP to the real address and an ARP broadcast.
TEST_F(Dispatch, TruncatedFramesOfEveryLengthAreSafe) {
    d.run("l2switch");
    d.run("set ipforwarding 1");
    const Bytes frames[] = {
        ping(VIRT1, "198.51.100.50", "198.51.100.1"),
        FrameBuilder().eth(VIRT1, HOST1).ip("198.51.100.50", "203.0.113.9").tcp(4000, 80).build(),
        FrameBuilder().eth(VIRT1, HOST1).ip("203.0.113.9", "198.51.100.2").udp(4000, 30001).build(),
        FrameBuilder().eth("ff:ff:ff:ff:ff:ff", HOST1).ethertype(0x0806).payload(28).build(),
    };
    for (const Bytes &full : frames)
        for (size_t n = 0; n < full.size(); ++n) {
            // a buffer of exactly n bytes: a read past the end is caught
            Bytes cut(full.begin(), full.begin() + static_cast<long>(n));
            trv::dispatch(d.t(), eth1, cut.data(), static_cast<int>(cut.size()));
            // Drains the peers so that answers to one cut frame do not pile up for the next.
            sent(peer1);
            sent(peer2);
        }
}

} // namespace
