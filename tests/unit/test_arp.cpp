// ARP requests and replies through socketpair slots, and the per-second
// refresh of next hops and own addresses.
#include "fixture.hpp"
#include "framebuilder.hpp"
#include "trv/engine/arp.hpp"
#include "trv/engine/arphash.hpp"
#include "trv/engine/machash.hpp"

#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <vector>

using trv::ARPENTRY;
using trv::ETHADDR;
using trv::test::Bytes;
using trv::test::Daemon;
using trv::test::ip4;
using trv::test::mac;

namespace {

const char *const ZERO_MAC = "00:00:00:00:00:00";

void append(Bytes &f, const ETHADDR &m) {
    f.insert(f.end(), m.b, m.b + 6);
}
void append(Bytes &f, const trv::IP4ADDR &a) {
    f.insert(f.end(), a.b, a.b + 4);
}

// An Ethernet/IPv4 ARP frame: `op` 1 asks for target_ip (broadcast), 2
// answers the target (unicast to it). `pad` extends it as a wire frame would.
Bytes arp(int op, const char *sender_mac, const char *sender_ip, const char *target_ip,
          const char *target_mac = ZERO_MAC, size_t pad = 0) {
    Bytes f;
    append(f, op == 1 ? mac("ff:ff:ff:ff:ff:ff") : mac(target_mac));
    append(f, mac(sender_mac));
    Bytes head = trv::test::hex("0806 0001 0800 0604 00");
    f.insert(f.end(), head.begin(), head.end());
    f.push_back(uint8_t(op));
    append(f, mac(sender_mac));
    append(f, ip4(sender_ip));
    append(f, mac(target_mac));
    append(f, ip4(target_ip));
    if (f.size() < pad) f.resize(pad, 0);
    return f;
}

// The balancer's answer: a reply followed by the 14-byte zero trailer.
Bytes answer(const char *own_mac, const char *own_ip, const char *asker_mac, const char *asker_ip) {
    return arp(2, own_mac, own_ip, asker_ip, asker_mac, 56);
}

// What one interface should have sent: that frame, or nothing.
std::vector<Bytes> frames(const Bytes &f) {
    return f.empty() ? std::vector<Bytes>{} : std::vector<Bytes>{f};
}

// Two networks on two interfaces; in network 1 a VIP, target 1 and the
// gateway; an `arp` declaration outside every network.
class Arp : public ::testing::Test {
  protected:
    void SetUp() override {
        eth1 = d.fake_interface("eth1", &peer1);
        eth2 = d.fake_interface("eth2", &peer2);
        for (const char *line :
             {"network 1 addr 198.51.100.0", "network 1 mask 255.255.255.0",
              "network 1 real 198.51.100.2", "network 1 virt 198.51.100.1",
              "network 1 interface eth1", "commit network 1", "network 2 addr 203.0.113.0",
              "network 2 mask 255.255.255.0", "network 2 real 203.0.113.2",
              "network 2 interface eth2", "commit network 2", "vip 198.51.100.50",
              "gateway 198.51.100.254", "arp 192.0.2.9"})
            ASSERT_EQ(d.out(line), "") << line;
        // As enabling target 1 leaves it.
        ARPENTRY *e = trv::ah_insert(t(), t().arp, ip4(TARGET), ETHADDR{});
        e->psv = 0;
        e->tgt_set = 1;
        e->tgt = 1;
        sent(peer1);
        sent(peer2);
        uptime(); // the clock starts at second 0
    }

    trv::Trv &t() { return d.t(); }
    ARPENTRY &entry(const char *a) {
        ARPENTRY *e = trv::ah_lookup(t().arp, ip4(a));
        EXPECT_NE(e, nullptr) << a;
        return *e;
    }
    unsigned uptime() { return trv::uptime_seconds(t()); }
    void next_second() {
        d.platform.clock += 1;
        uptime();
    }
    std::vector<Bytes> sent(int peer) { return trv::test::frames_sent(peer); }
    bool request(const Bytes &f, int in) {
        return trv::arp_handle_request(t(), f.data(), int(f.size()), in);
    }
    bool reply(const Bytes &f, int in) {
        return trv::arp_handle_reply(t(), f.data(), int(f.size()), in);
    }
    int conflicts() {
        int n = 0;
        for (const auto &line : t().log.entries)
            if (std::string(line).find("IP address conflict") != std::string::npos) ++n;
        return n;
    }
    // Runs the refresh step of the entry of `a` once a second for `seconds`
    // seconds; returns the seconds, counted from the first, at which it sent
    // a frame on `peer` (the last one is kept in `asked`). after(s) runs once
    // the tick of second s is done, where frames arrive.
    template <class After>
    std::vector<unsigned> ticks(const char *a, int peer, unsigned seconds, After after) {
        ARPENTRY &e = entry(a);
        std::vector<unsigned> when;
        for (unsigned s = 0; s < seconds; ++s) {
            trv::arp_refresh_entry(t(), e);
            for (Bytes &f : sent(peer)) {
                when.push_back(s);
                asked = f;
            }
            after(s);
            next_second();
        }
        return when;
    }
    void backup() {
        trv::VRRPSTATE &v = t().vrrp;
        v.vrid = 7;
        v.priority = 100;
        v.network = 1;
        v.vrrp_mac.b[5] = 7;
        v.state = trv::VRRP_BACKUP;
    }

    static constexpr const char *TARGET = "198.51.100.20";
    static constexpr const char *TARGET_MAC = "02:00:00:00:00:20";
    static constexpr const char *HOST_MAC = "02:00:00:00:00:07";
    Daemon d;
    Bytes asked;
    int eth1 = -1, eth2 = -1, peer1 = -1, peer2 = -1;
};

TEST_F(Arp, RequestsAnsweredForOwnAddressesOnAttachedInterfacesOnly) {
    const Bytes none;
    struct Case {
        const char *what;
        Bytes frame;
        bool on_eth2;
        bool consumed;
        Bytes eth1_out, eth2_out;
    };
    const Case cases[] = {
        {"vip", arp(1, HOST_MAC, "198.51.100.7", "198.51.100.50"), false, true,
         answer("06:00:c6:33:64:32", "198.51.100.50", HOST_MAC, "198.51.100.7"), none},
        {"vip, padded wire frame", arp(1, HOST_MAC, "198.51.100.7", "198.51.100.50", ZERO_MAC, 60),
         false, true, answer("06:00:c6:33:64:32", "198.51.100.50", HOST_MAC, "198.51.100.7"), none},
        {"real", arp(1, HOST_MAC, "198.51.100.7", "198.51.100.2"), false, true,
         answer("06:00:c6:33:64:02", "198.51.100.2", HOST_MAC, "198.51.100.7"), none},
        {"virt", arp(1, HOST_MAC, "198.51.100.7", "198.51.100.1"), false, true,
         answer("06:00:c6:33:64:01", "198.51.100.1", HOST_MAC, "198.51.100.7"), none},
        {"probe from a host (sender 0.0.0.0)", arp(1, HOST_MAC, "0.0.0.0", "198.51.100.50"), false,
         true, answer("06:00:c6:33:64:32", "198.51.100.50", HOST_MAC, "0.0.0.0"), none},
        {"network 2's real", arp(1, HOST_MAC, "203.0.113.7", "203.0.113.2"), true, true, none,
         answer("06:00:cb:00:71:02", "203.0.113.2", HOST_MAC, "203.0.113.7")},
        {"vip on an interface of another network", arp(1, HOST_MAC, "203.0.113.7", "198.51.100.50"),
         true, true, none, none},
        {"known target: neither answered nor switched", arp(1, HOST_MAC, "198.51.100.7", TARGET),
         false, true, none, none},
        {"gateway", arp(1, HOST_MAC, "198.51.100.7", "198.51.100.254"), false, true, none, none},
        {"unknown address goes on", arp(1, HOST_MAC, "198.51.100.7", "198.51.100.99"), false, false,
         none, none},
        {"a reply is not a request", arp(2, HOST_MAC, "198.51.100.7", "198.51.100.50"), false,
         false, none, none},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(request(c.frame, c.on_eth2 ? eth2 : eth1), c.consumed) << c.what;
        auto out1 = sent(peer1), out2 = sent(peer2);
        EXPECT_EQ(out1, frames(c.eth1_out)) << c.what;
        EXPECT_EQ(out2, frames(c.eth2_out)) << c.what;
    }
}

TEST_F(Arp, RequestsWithOtherHeadersAreNotOurs) {
    Bytes f = arp(1, HOST_MAC, "198.51.100.7", "198.51.100.50");
    // Ethernet type, hardware type, protocol type, lengths and operation.
    for (size_t at = 12; at < 22; ++at) {
        Bytes g = f;
        g[at] ^= 0x40;
        EXPECT_FALSE(request(g, eth1)) << at;
        EXPECT_FALSE(reply(g, eth1)) << at;
    }
    EXPECT_TRUE(sent(peer1).empty());
}

TEST_F(Arp, TruncatedFramesAreNeverRead) {
    ARPENTRY &target = entry(TARGET);
    const Bytes frames[] = {arp(1, HOST_MAC, "198.51.100.7", "198.51.100.50"),
                            arp(2, TARGET_MAC, TARGET, "198.51.100.2", "06:00:c6:33:64:02"),
                            arp(2, HOST_MAC, "198.51.100.50", "198.51.100.2")};
    for (const Bytes &f : frames)
        for (size_t len = 0; len < f.size(); ++len) {
            // Exactly `len` bytes on the heap, so that the sanitizer sees any
            // read beyond them.
            Bytes cut(f.begin(), f.begin() + long(len));
            cut.shrink_to_fit();
            EXPECT_FALSE(trv::arp_handle_request(t(), cut.data(), int(len), eth1)) << len;
            EXPECT_FALSE(trv::arp_handle_reply(t(), cut.data(), int(len), eth1)) << len;
        }
    EXPECT_TRUE(sent(peer1).empty());
    EXPECT_EQ(target.ethaddr, ETHADDR{});
    EXPECT_EQ(target.seen, 0u);
    EXPECT_EQ(conflicts(), 0);
}

TEST_F(Arp, ReplyResolvesTheSenderWhereItsNetworkIsAttached) {
    d.run("set arplookup 7");
    for (int i = 0; i < 5; ++i) next_second();
    ARPENTRY &target = entry(TARGET);
    trv::mh_insert(t(), t().mac, mac(TARGET_MAC), eth1); // learned by the dispatcher first
    const Bytes f = arp(2, TARGET_MAC, TARGET, "198.51.100.2", "06:00:c6:33:64:02");

    EXPECT_FALSE(reply(f, eth2)); // heard outside its network: ignored
    EXPECT_EQ(target.ethaddr, ETHADDR{});
    EXPECT_EQ(target.cntr, 0);
    EXPECT_EQ(trv::mh_target(t().mac, mac(TARGET_MAC)), -1);

    EXPECT_FALSE(reply(f, eth1)); // goes on to layer 2
    EXPECT_EQ(target.ethaddr, mac(TARGET_MAC));
    EXPECT_EQ(target.cntr, 8);
    EXPECT_EQ(target.seen, 5u);
    EXPECT_EQ(trv::mh_target(t().mac, mac(TARGET_MAC)), 1);
    EXPECT_EQ(target.psv, 0);
    EXPECT_TRUE(sent(peer1).empty());
    EXPECT_TRUE(sent(peer2).empty());

    // `arp` forgets the MAC until the next reply.
    EXPECT_EQ(d.out(std::string("arp ") + TARGET), "");
    EXPECT_EQ(target.ethaddr, ETHADDR{});
    EXPECT_EQ(target.vis, 1);
    next_second();
    EXPECT_FALSE(reply(arp(2, "02:00:00:00:00:21", TARGET, "198.51.100.2"), eth1));
    EXPECT_EQ(target.ethaddr, mac("02:00:00:00:00:21"));
    EXPECT_EQ(target.seen, 6u);
}

TEST_F(Arp, ReplyFromTheGatewayCountsForItsArpCheck) {
    trv::CHECK &gw = t().gateway.arp;
    const Bytes f = arp(2, "02:00:00:00:00:fe", "198.51.100.254", "198.51.100.2");
    for (int i = 0; i < 3; ++i) next_second();
    EXPECT_FALSE(reply(f, eth1));
    EXPECT_EQ(gw.last_ok, 0); // no ARP check configured
    EXPECT_EQ(entry("198.51.100.254").ethaddr, mac("02:00:00:00:00:fe"));
    EXPECT_EQ(d.out("gateway arp 5,15"), "");
    next_second();
    EXPECT_FALSE(reply(f, eth2));
    EXPECT_EQ(gw.last_ok, 0); // wrong interface
    EXPECT_FALSE(reply(f, eth1));
    EXPECT_EQ(gw.last_ok, 4);
    // A target's reply is not the gateway's.
    next_second();
    EXPECT_FALSE(reply(arp(2, TARGET_MAC, TARGET, "198.51.100.2"), eth1));
    EXPECT_EQ(gw.last_ok, 4);
}

TEST_F(Arp, RepliesOutsideTheTableOrTheNetworksGoOn) {
    // No entry, and an `arp` address that lies in no enabled network.
    EXPECT_FALSE(reply(arp(2, HOST_MAC, "198.51.100.99", "198.51.100.2"), eth1));
    EXPECT_EQ(trv::ah_lookup(t().arp, ip4("198.51.100.99")), nullptr); // not learned here
    EXPECT_FALSE(reply(arp(2, HOST_MAC, "192.0.2.9", "198.51.100.2"), eth1));
    EXPECT_EQ(entry("192.0.2.9").ethaddr, ETHADDR{});
    EXPECT_EQ(entry("192.0.2.9").cntr, 0);
    // An own address outside every network, as a server's may be: its
    // claimants are not ours to judge, on a VRRP backup neither.
    ARPENTRY *own = trv::ah_insert(t(), t().arp, ip4("192.0.2.10"), mac("06:00:c0:00:02:0a"));
    own->vip = 1;
    own->psv = 0;
    const Bytes claim = arp(2, HOST_MAC, "192.0.2.10", "198.51.100.2");
    EXPECT_FALSE(reply(claim, eth1));
    backup();
    EXPECT_FALSE(reply(claim, eth1));
    EXPECT_EQ(conflicts(), 0);
}

TEST_F(Arp, AnotherHolderOfAnOwnAddressIsLoggedOnceASecond) {
    const Bytes f = arp(2, "02:00:00:00:00:66", "198.51.100.50", "198.51.100.7", HOST_MAC);
    EXPECT_FALSE(reply(f, eth1));
    EXPECT_FALSE(reply(f, eth2)); // whatever interface it comes in on
    EXPECT_FALSE(reply(f, eth1));
    EXPECT_EQ(conflicts(), 1); // the others of this second are held back
    next_second();
    EXPECT_FALSE(reply(f, eth1));
    EXPECT_EQ(conflicts(), 2);
    trv::StrOut o;
    trv::log_show(t(), o);
    const std::string line =
        " 4 IP address conflict: 02:00:00:00:00:66 claims to be local VIP 198.51.100.50";
    EXPECT_NE(o.text.find(line + "\n"), std::string::npos) << o.text;
    EXPECT_NE(o.text.find(line + " (2 similar messages suppressed)\n"), std::string::npos)
        << o.text;
    EXPECT_EQ(entry("198.51.100.50").ethaddr, mac("06:00:c6:33:64:32")); // keeps its own MAC
    EXPECT_TRUE(sent(peer1).empty());
}

TEST_F(Arp, VrrpBackupLeavesSharedAddressesToItsMaster) {
    backup();
    ASSERT_EQ(d.out("vip 198.51.100.60"), ""); // takes the VRRP MAC
    EXPECT_TRUE(sent(peer1).empty());          // a backup does not announce it
    EXPECT_EQ(entry("198.51.100.60").ethaddr, t().vrrp.vrrp_mac);

    // Requests: the shared address is silent, the node's own ones are answered.
    EXPECT_TRUE(request(arp(1, HOST_MAC, "198.51.100.7", "198.51.100.60"), eth1));
    EXPECT_TRUE(sent(peer1).empty());
    EXPECT_TRUE(request(arp(1, HOST_MAC, "198.51.100.7", "198.51.100.50"), eth1));
    EXPECT_EQ(sent(peer1),
              frames(answer("06:00:c6:33:64:32", "198.51.100.50", HOST_MAC, "198.51.100.7")));

    // Replies for own addresses and from unknown hosts are dropped silently.
    EXPECT_TRUE(reply(arp(2, "00:00:5e:00:01:07", "198.51.100.60", "198.51.100.7"), eth1));
    EXPECT_TRUE(reply(arp(2, HOST_MAC, "198.51.100.2", "198.51.100.7"), eth1));
    EXPECT_TRUE(reply(arp(2, HOST_MAC, "198.51.100.99", "198.51.100.2"), eth1));
    EXPECT_EQ(conflicts(), 0);
    // Next hops are still resolved.
    EXPECT_FALSE(reply(arp(2, TARGET_MAC, TARGET, "198.51.100.2"), eth1));
    EXPECT_EQ(entry(TARGET).ethaddr, mac(TARGET_MAC));

    // Once master, the same replies are conflicts.
    t().vrrp.state = trv::VRRP_MASTER;
    EXPECT_FALSE(reply(arp(2, "00:00:5e:00:01:07", "198.51.100.60", "198.51.100.7"), eth1));
    EXPECT_EQ(conflicts(), 1);
}

TEST_F(Arp, UnresolvedOwnAddressIsNotAnswered) {
    // `arp` on an own address resets its MAC; a zero MAC must not go out.
    EXPECT_EQ(d.out("arp 198.51.100.50"), "");
    EXPECT_TRUE(request(arp(1, HOST_MAC, "198.51.100.7", "198.51.100.50"), eth1));
    EXPECT_TRUE(sent(peer1).empty());
}

TEST_F(Arp, UnansweredNextHopIsAskedEveryArplookupAndRefreshedEveryArprefresh) {
    const Bytes ask = arp(1, "06:00:c6:33:64:02", "198.51.100.2", TARGET);
    auto when = ticks(TARGET, peer1, 700, [&](unsigned s) {
        if (s == 35) reply(arp(2, TARGET_MAC, TARGET, "198.51.100.2"), eth1);
    });
    EXPECT_EQ(when, (std::vector<unsigned>{0, 10, 20, 30, 335, 635}));
    EXPECT_EQ(asked, ask);
    EXPECT_TRUE(sent(peer2).empty());
    EXPECT_EQ(entry(TARGET).seen, 35u);
}

TEST_F(Arp, RefreshCounterFollowsTheParameters) {
    d.run("set arplookup 5");
    d.run("set arprefresh 60");
    ARPENTRY &e = entry(TARGET);
    EXPECT_EQ(ticks(TARGET, peer1, 12, [](unsigned) {}), (std::vector<unsigned>{0, 5, 10}));
    EXPECT_EQ(e.cntr, 2);
    // Counters in the refresh range, and beyond it after `arprefresh` was
    // lowered or when negative (compared unsigned): due at once.
    for (int32_t c : {6, 64, 65, 3000, -1}) {
        e.cntr = c;
        auto when = ticks(TARGET, peer1, 1, [](unsigned) {});
        EXPECT_EQ(when.size(), c >= 65 || c < 0 ? 1u : 0u) << c;
        EXPECT_EQ(e.cntr, c >= 65 || c < 0 ? 6 : c + 1) << c;
    }
}

TEST_F(Arp, NextHopOutsideEveryRealNetworkIsNeverAsked) {
    ARPENTRY &e = entry("192.0.2.9");
    EXPECT_TRUE(ticks("192.0.2.9", peer1, 25, [](unsigned) {}).empty());
    EXPECT_TRUE(sent(peer2).empty());
    EXPECT_EQ(e.cntr, 5); // still paced: 0 to 9, then 0 again
    e.cntr = 400;
    ticks("192.0.2.9", peer1, 3, [](unsigned) {});
    EXPECT_EQ(e.cntr, 400);
}

TEST_F(Arp, PassiveAndLoopbackEntriesAreLeftAlone) {
    d.run("set sendprobes 1");
    ARPENTRY *learned = trv::ah_insert(t(), t().arp, ip4("198.51.100.30"), mac(HOST_MAC));
    ARPENTRY *loopback = trv::ah_insert(t(), t().arp, ip4("198.51.100.31"), ETHADDR{});
    loopback->psv = 0;
    loopback->loc = 1;
    EXPECT_TRUE(ticks("198.51.100.30", peer1, 400, [](unsigned) {}).empty());
    EXPECT_TRUE(ticks("198.51.100.31", peer1, 400, [](unsigned) {}).empty());
    EXPECT_EQ(learned->cntr, 0);
    EXPECT_EQ(loopback->cntr, 0);
}

TEST_F(Arp, OwnAddressesAreProbedEveryArprefreshWhenAskedTo) {
    d.run("set arprefresh 60");
    ARPENTRY &vip = entry("198.51.100.50");
    EXPECT_TRUE(ticks("198.51.100.50", peer1, 200, [](unsigned) {}).empty()); // sendprobes 0
    EXPECT_EQ(vip.cntr, 0);

    d.run("set sendprobes 1");
    EXPECT_EQ(ticks("198.51.100.50", peer1, 200, [](unsigned) {}),
              (std::vector<unsigned>{59, 119, 179}));
    EXPECT_EQ(asked, arp(1, "06:00:c6:33:64:02", "0.0.0.0", "198.51.100.50"));
    EXPECT_EQ(vip.cntr, 20);
    vip.cntr = 300; // `arprefresh` was lowered: due at once, not after a wrap
    EXPECT_EQ(ticks("198.51.100.50", peer1, 1, [](unsigned) {}).size(), 1u);
    EXPECT_EQ(vip.cntr, 0);

    backup();
    EXPECT_TRUE(ticks("198.51.100.50", peer1, 200, [](unsigned) {}).empty());
    EXPECT_EQ(vip.cntr, 0);
}

} // namespace
