// The translation steps of the data path: dynamic NAT between an inside and
// the outside network, and static translation.
#include "fixture.hpp"
#include "framebuilder.hpp"
#include "trv/common/clock.hpp"
#include "trv/engine/arphash.hpp"
#include "trv/engine/dispatch.hpp"
#include "trv/engine/drops.hpp"
#include "trv/engine/machash.hpp"
#include "trv/engine/nat.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <vector>

using trv::test::Bytes;
using trv::test::FrameBuilder;
using trv::test::ip4;
using trv::test::mac;

namespace {

constexpr const char *INSIDE_HOST = "02:00:00:00:0a:32";  // 10.0.0.50 on eth1
constexpr const char *OUTSIDE_HOST = "02:00:00:00:cb:32"; // 203.0.113.50 on eth2
constexpr const char *NAT_ADDRESS = "203.0.113.1";        // the outside network's virt

// Inside network 10.0.0.0/24 on eth1, outside network 203.0.113.0/24 on
// eth2, both hosts resolved and their MACs learned.
class NatPath : public ::testing::Test {
  protected:
    // Network 1 is the NAT inside on eth1, and network 2 the outside on eth2. ARP and MAC entries
    // for both hosts are inserted directly, so translated frames have a known destination MAC and
    // slot. Frames left over from setup are then discarded.
    void SetUp() override {
        eth1 = d.fake_interface("eth1", &peer1);
        eth2 = d.fake_interface("eth2", &peer2);
        d.platform.clock += 1;
        trv::uptime_seconds(d.t());
        for (const char *line :
             {"network 1 addr 10.0.0.0", "network 1 mask 255.255.255.0", "network 1 real 10.0.0.2",
              "network 1 virt 10.0.0.1", "network 1 nat inside", "network 1 interface eth1",
              "network 2 addr 203.0.113.0", "network 2 mask 255.255.255.0",
              "network 2 real 203.0.113.2", "network 2 virt 203.0.113.1", "network 2 nat outside",
              "network 2 interface eth2", "commit networks 1,2"})
            ASSERT_EQ(d.out(line), "") << line;
        trv::ah_insert(d.t(), d.t().arp, ip4("10.0.0.50"), mac(INSIDE_HOST));
        trv::ah_insert(d.t(), d.t().arp, ip4("203.0.113.50"), mac(OUTSIDE_HOST));
        trv::mh_insert(d.t(), d.t().mac, mac(INSIDE_HOST), eth1);
        trv::mh_insert(d.t(), d.t().mac, mac(OUTSIDE_HOST), eth2);
        drain(peer1);
        drain(peer2);
    }
    // Returns the frames trv::test::frames_sent reads from the peer. Tests also call it only to
    // throw away what is queued.
    std::vector<Bytes> drain(int peer) { return trv::test::frames_sent(peer); }
    // Hands the frame to trv::dispatch as if it had arrived on interface slot `slot`.
    void in(int slot, Bytes f) { trv::dispatch(d.t(), slot, f.data(), static_cast<int>(f.size())); }
    static std::string own_mac(const char *addr) {
        trv::IP4ADDR a = ip4(addr);
        char s[18];
        snprintf(s, sizeof s, "06:00:%02x:%02x:%02x:%02x", a.b[0], a.b[1], a.b[2], a.b[3]);
        return s;
    }
    Bytes out_tcp(int sport, const char *dst = "203.0.113.50") {
        return FrameBuilder()
            .eth(own_mac("10.0.0.1").c_str(), INSIDE_HOST)
            .ip("10.0.0.50", dst)
            .tcp(static_cast<uint16_t>(sport), 80)
            .payload(30)
            .build();
    }
    // Builds a frame from the outside host to the NAT address. proto 6 gives TCP 80 → dport. proto
    // 1 gives an echo reply (type 0) with identifier dport and sequence 7. Any other number gives
    // a bare header carrying that protocol, such as 47 below.
    Bytes answer(int dport, int proto = 6) {
        FrameBuilder b;
        b.eth(own_mac(NAT_ADDRESS).c_str(), OUTSIDE_HOST).ip("203.0.113.50", NAT_ADDRESS);
        if (proto == 6)
            b.tcp(80, static_cast<uint16_t>(dport));
        else if (proto == 1)
            b.icmp(0, static_cast<uint16_t>(dport), 7);
        else
            b.protocol(proto);
        return b.payload(20).build();
    }
    Bytes ping(const char *src, uint16_t id, const char *dst = "203.0.113.50") {
        return FrameBuilder()
            .eth(own_mac("10.0.0.1").c_str(), INSIDE_HOST)
            .ip(src, dst)
            .icmp(8, id, 7)
            .payload(24)
            .build();
    }
    // An ICMP error from `src` to `dst` on the MACs given, quoting all of the
    // datagram of frame `about`.
    static Bytes error(const std::string &dmac, const char *smac, const char *src, const char *dst,
                       const Bytes &about, uint8_t type = 3, uint8_t code = 4) {
        // The 14-byte Ethernet header of `about` is cut off, so the quote starts at its IP header.
        // The third ICMP field carries 1400, which the error test later reads back unchanged. The
        // defaults are type 3, code 4.
        return FrameBuilder()
            .eth(dmac.c_str(), smac)
            .ip(src, dst)
            .icmp(type, 0, 1400, code)
            .payload(Bytes(about.begin() + 14, about.end()))
            .build();
    }
    // Offset 34 is 14 bytes of Ethernet plus a 20-byte IP header with no options, which is where
    // the transport header starts. `at` 0 and 2 are TCP/UDP source and destination ports, and 4
    // and 6 are an ICMP echo's identifier and sequence number.
    static int port_at(const Bytes &f, int at) { return f[34 + at] << 8 | f[35 + at]; }

    trv::test::Daemon d;
    int eth1 = -1, eth2 = -1, peer1 = -1, peer2 = -1;
};

TEST_F(NatPath, InsideHostsLeaveWithTheNatAddressAndTheirAnswersComeBack) {
    // Two inside ports get 20000 and 20001, and a repeat of 40000 reuses 20000. Offset 26 is the
    // IP source address.
    in(eth1, out_tcp(40000));
    in(eth1, out_tcp(40001));
    in(eth1, out_tcp(40000)); // the same pair keeps its port
    auto sent = drain(peer2);
    ASSERT_EQ(sent.size(), 3u);
    const int want[] = {20000, 20001, 20000};
    for (size_t i = 0; i < sent.size(); ++i) {
        const Bytes &f = sent[i];
        EXPECT_EQ(trv::ip4_at(f.data() + 26), ip4(NAT_ADDRESS));
        EXPECT_EQ(port_at(f, 0), want[i]);
        EXPECT_EQ(trv::eth_at(f.data()), mac(OUTSIDE_HOST));
        EXPECT_EQ(trv::eth_at(f.data() + 6), mac(own_mac(NAT_ADDRESS).c_str()));
        EXPECT_EQ(trv::test::bad_checksums(f), "");
    }
    EXPECT_TRUE(drain(peer1).empty());

    in(eth2, answer(20001));
    auto back = drain(peer1);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(trv::ip4_at(back[0].data() + 30), ip4("10.0.0.50"));
    EXPECT_EQ(port_at(back[0], 2), 40001);
    EXPECT_EQ(trv::eth_at(back[0].data()), mac(INSIDE_HOST));
    EXPECT_EQ(trv::test::bad_checksums(back[0]), "");

    // No translation owns the port, or no table the protocol: dropped and
    // counted.
    in(eth2, answer(20002));
    in(eth2, answer(0, 47));
    EXPECT_TRUE(drain(peer1).empty());
    EXPECT_EQ(d.t().drops.count[trv::DROP_NAT_UNKNOWN], 1u);
    EXPECT_EQ(d.t().drops.count[trv::DROP_NAT_PROTOCOL], 1u);
}

TEST_F(NatPath, WithinTheInsideNetworkNothingIsTranslated) {
    d.run("set ipforwarding 1");
    trv::ah_insert(d.t(), d.t().arp, ip4("10.0.0.60"), mac("02:00:00:00:0a:3c"));
    trv::mh_insert(d.t(), d.t().mac, mac("02:00:00:00:0a:3c"), eth1);
    in(eth1, out_tcp(40000, "10.0.0.60"));
    auto sent = drain(peer1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(trv::ip4_at(sent[0].data() + 26), ip4("10.0.0.50"));
    EXPECT_EQ(d.t().nat_tcp.count, 0);
}

TEST_F(NatPath, EveryOutsidePortInUseDropsTheNewConnection) {
    for (int p = trv::NAT_PORT_FIRST; p < trv::NAT_PORTS; ++p)
        trv::nat_new(d.t(), d.t().nat_tcp, ip4("10.0.0.99"), htons(static_cast<uint16_t>(p)),
                     htons(static_cast<uint16_t>(p)));
    in(eth1, out_tcp(40000));
    EXPECT_TRUE(drain(peer2).empty());
    EXPECT_EQ(d.t().drops.count[trv::DROP_NAT_PORTS], 1u);
}

TEST_F(NatPath, StaticTranslationBothWaysKeepsThePorts) {
    // "any" covers every port, so the destination port 8080 passes through unchanged. The drain
    // discards the frame sent on eth2 when the mapping is added.
    ASSERT_EQ(d.out("tnat 10.0.0.50 203.0.113.5 tcp any"), "");
    drain(peer2); // the announcement
    // An outside client reaches the inside host at its public address...
    Bytes to_public = FrameBuilder()
                          .eth(own_mac("203.0.113.5").c_str(), OUTSIDE_HOST)
                          .ip("203.0.113.50", "203.0.113.5")
                          .tcp(50000, 8080)
                          .payload(10)
                          .build();
    in(eth2, to_public);
    auto inward = drain(peer1);
    ASSERT_EQ(inward.size(), 1u);
    EXPECT_EQ(trv::ip4_at(inward[0].data() + 30), ip4("10.0.0.50"));
    EXPECT_EQ(port_at(inward[0], 2), 8080);
    EXPECT_EQ(trv::test::bad_checksums(inward[0]), "");
    // ...and the inside host's own connections leave from it, not from the
    // NAT address.
    in(eth1, out_tcp(40000));
    auto outward = drain(peer2);
    ASSERT_EQ(outward.size(), 1u);
    EXPECT_EQ(trv::ip4_at(outward[0].data() + 26), ip4("203.0.113.5"));
    EXPECT_EQ(port_at(outward[0], 0), 40000);
    EXPECT_EQ(trv::test::bad_checksums(outward[0]), "");
    // Traffic matched by the static mapping makes no dynamic entry, so the TCP table stays empty.
    EXPECT_EQ(d.t().nat_tcp.count, 0);
}

TEST_F(NatPath, PingsGoOutWithAnIdentifierOfTheirOwnAndTheirRepliesComeBack) {
    // Echo requests are matched by identifier. 0x1234 and 0x1235 become 20000 and 20001 in the
    // ICMP table, which counts from 20000 apart from TCP and UDP.
    in(eth1, ping("10.0.0.50", 0x1234));
    in(eth1, ping("10.0.0.50", 0x1235));
    auto sent = drain(peer2);
    ASSERT_EQ(sent.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(trv::test::ip_text(sent[i], 26), NAT_ADDRESS);
        EXPECT_EQ(port_at(sent[i], 4), 20000 + i); // the identifier
        EXPECT_EQ(port_at(sent[i], 6), 7);         // the sequence number stays
        EXPECT_EQ(trv::test::bad_checksums(sent[i]), "");
    }
    in(eth2, answer(20001, 1));
    auto back = drain(peer1);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(trv::test::ip_text(back[0], 30), "10.0.0.50");
    EXPECT_EQ(port_at(back[0], 4), 0x1235);
    EXPECT_EQ(trv::eth_at(back[0].data()), mac(INSIDE_HOST));
    EXPECT_EQ(trv::test::bad_checksums(back[0]), "");
    EXPECT_EQ(d.t().nat_icmp.count, 2);
    EXPECT_EQ(d.t().nat_tcp.count + d.t().nat_udp.count, 0);

    // A reply no ping is waiting for, and an ICMP message that is neither an
    // echo nor an error: dropped and counted.
    in(eth2, answer(20002, 1));
    EXPECT_TRUE(drain(peer1).empty());
    EXPECT_EQ(d.t().drops.count[trv::DROP_NAT_UNKNOWN], 1u);
    // Type 13 is an ICMP timestamp request. It is neither an echo nor an error, so it is dropped
    // under DROP_NAT_PROTOCOL.
    in(eth1, FrameBuilder()
                 .eth(own_mac("10.0.0.1").c_str(), INSIDE_HOST)
                 .ip("10.0.0.50", "203.0.113.50")
                 .icmp(13, 1, 1) // a timestamp request
                 .build());
    EXPECT_TRUE(drain(peer2).empty());
    EXPECT_EQ(d.t().drops.count[trv::DROP_NAT_PROTOCOL], 1u);
}

// Each error goes where its flow's host is, outer and quoted headers
// rewritten as the flow was, every checksum (the quote's too) as a fresh
// computation gives it.
TEST_F(NatPath, IcmpErrorsReachTheHostOfTheTranslatedFlow) {
    ASSERT_EQ(d.out("tnat 10.0.0.51 203.0.113.5 tcp any"), "");
    trv::ah_insert(d.t(), d.t().arp, ip4("10.0.0.51"), mac("02:00:00:00:0a:33"));
    trv::mh_insert(d.t(), d.t().mac, mac("02:00:00:00:0a:33"), eth1);
    in(eth1, out_tcp(40000));            // TCP 10.0.0.50:40000 as 20000
    in(eth1, ping("10.0.0.50", 0x1234)); // echo 0x1234 as 20000
    in(eth1, FrameBuilder()              // UDP 10.0.0.50:5000 as 20000
                 .eth(own_mac("10.0.0.1").c_str(), INSIDE_HOST)
                 .ip("10.0.0.50", "203.0.113.50")
                 .udp(5000, 53)
                 .payload(12)
                 .build());
    // TCP, ICMP and UDP each have their own table counting from 20000, so all three flows hold
    // outside number 20000.
    drain(peer1);
    drain(peer2);

    // Builds a TCP segment for error() to quote, with no Ethernet addresses set.
    auto tcp = [](const char *src, const char *dst, uint16_t sport, uint16_t dport) {
        return FrameBuilder().ip(src, dst).tcp(sport, dport).payload(16).build();
    };
    const std::string to_nat = own_mac(NAT_ADDRESS), to_inside = own_mac("10.0.0.1");
    struct Case {
        const char *name;
        int from_outside; // else from the inside
        Bytes error;
        // expected: outer source and destination, quoted ones, quoted ports
        const char *src, *dst, *qsrc, *qdst;
        int qsport, qdport;
    };
    // Errors from outside (cases 1, 2, 4) are addressed to the translated side and are rewritten
    // back to the inside host. Errors from inside (cases 3, 5) are rewritten the other way. Case 2
    // quotes echo identifier 20000, which maps back to 0x1234. Case 3 quotes UDP 53 → 5000, which
    // becomes NAT_ADDRESS:20000.
    const Case cases[] = {
        {"dynamic, a router's word about an inside host's segment", 1,
         error(to_nat, OUTSIDE_HOST, "203.0.113.50", NAT_ADDRESS,
               tcp(NAT_ADDRESS, "203.0.113.50", 20000, 80)),
         "203.0.113.50", "10.0.0.50", "10.0.0.50", "203.0.113.50", 40000, 80},
        {"dynamic, time exceeded for a ping", 1,
         error(to_nat, OUTSIDE_HOST, "203.0.113.50", NAT_ADDRESS,
               FrameBuilder().ip(NAT_ADDRESS, "203.0.113.60").icmp(8, 20000, 7).build(), 11, 0),
         "203.0.113.50", "10.0.0.50", "10.0.0.50", "203.0.113.60", 0x1234, 0x1234},
        {"dynamic, an inside host's port unreachable", 0,
         error(to_inside, INSIDE_HOST, "10.0.0.50", "203.0.113.50",
               FrameBuilder().ip("203.0.113.50", "10.0.0.50").udp(53, 5000).payload(9).build(), 3,
               3),
         NAT_ADDRESS, "203.0.113.50", "203.0.113.50", NAT_ADDRESS, 53, 20000},
        {"static, about what the inside host sent", 1,
         error(own_mac("203.0.113.5"), OUTSIDE_HOST, "203.0.113.50", "203.0.113.5",
               tcp("203.0.113.5", "203.0.113.50", 41000, 80)),
         "203.0.113.50", "10.0.0.51", "10.0.0.51", "203.0.113.50", 41000, 80},
        {"static, from the inside host", 0,
         error(to_inside, "02:00:00:00:0a:33", "10.0.0.51", "203.0.113.50",
               tcp("203.0.113.50", "10.0.0.51", 80, 41000)),
         "203.0.113.5", "203.0.113.50", "203.0.113.50", "203.0.113.5", 80, 41000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each error must leave on the opposite interface only. The drain on the arrival side also
        // confirms nothing is sent back there.
        in(c.from_outside ? eth2 : eth1, c.error);
        auto sent = drain(c.from_outside ? peer1 : peer2);
        EXPECT_TRUE(drain(c.from_outside ? peer2 : peer1).empty());
        ASSERT_EQ(sent.size(), 1u);
        const Bytes &f = sent[0];
        Bytes q = trv::test::quoted(f);
        // The rewrite never changes the frame length.
        ASSERT_EQ(f.size(), c.error.size());
        EXPECT_EQ(trv::test::ip_text(f, 26), c.src);
        EXPECT_EQ(trv::test::ip_text(f, 30), c.dst);
        EXPECT_EQ(trv::test::ip_text(q, 26), c.qsrc);
        EXPECT_EQ(trv::test::ip_text(q, 30), c.qdst);
        // q[23] is the quoted IP protocol field (14 + 9). For an echo (1), the identifier sits at
        // 38 and is read for both expected values. Otherwise the source port is at 34 and the
        // destination port at 36.
        int ports = q[23] == 1 ? 38 : 34; // an echo's identifier, else the ports
        EXPECT_EQ(q[ports] << 8 | q[ports + 1], c.qsport);
        EXPECT_EQ(q[ports + 2 * (q[23] != 1)] << 8 | q[ports + 1 + 2 * (q[23] != 1)], c.qdport);
        EXPECT_EQ(trv::test::bad_checksums(f), "");
        EXPECT_EQ(trv::test::bad_checksums(q), "");
        // Only addresses, ports and checksums changed: the MTU stays.
        EXPECT_EQ(f[40] << 8 | f[41], 1400);
    }

    // An error to the NAT address about a port no translation owns.
    in(eth2, error(to_nat, OUTSIDE_HOST, "203.0.113.50", NAT_ADDRESS,
                   tcp(NAT_ADDRESS, "203.0.113.50", 20099, 80)));
    EXPECT_TRUE(drain(peer1).empty());
    EXPECT_EQ(d.t().drops.count[trv::DROP_NAT_UNKNOWN], 1u);
}

// The longest matching route whose next hop lies in an enabled network
// leads forwarded and translated frames alike; the default gateway takes
// the rest.
TEST_F(NatPath, RoutesChooseTheNextHopOutsideTheNetworks) {
    int peer3 = -1;
    int eth3 = d.fake_interface("eth3", &peer3);
    const char *R1 = "02:00:00:00:cb:0a", *R2 = "02:00:00:00:cb:14", *GW = "02:00:00:00:cb:1e",
               *R4 = "02:00:00:00:09:01", *LOCAL = "02:00:00:00:ac:32";
    for (const char *line :
         {"set ipforwarding 1", "network 3 addr 172.16.0.0", "network 3 mask 255.255.255.0",
          "network 3 real 172.16.0.2", "network 3 virt 172.16.0.1", "network 3 interface eth3",
          "network 4 addr 192.168.9.0", "network 4 mask 255.255.255.0",
          "network 4 real 192.168.9.2", "network 4 interface eth3", "commit networks 3,4",
          "gateway 203.0.113.30", "route 192.0.2.0 255.255.255.0 203.0.113.10",
          "route 192.0.0.0 255.255.0.0 203.0.113.20",
          "route 192.0.2.128 255.255.255.128 192.168.9.1", "tnat 10.0.0.51 203.0.113.5 tcp any"})
        ASSERT_EQ(d.out(line), "") << line;
    const struct {
        const char *ip, *mac;
        int slot;
    } hosts[] = {{"203.0.113.10", R1, eth2},   {"203.0.113.20", R2, eth2},
                 {"203.0.113.30", GW, eth2},   {"192.168.9.1", R4, eth3},
                 {"172.16.0.50", LOCAL, eth3}, {"10.0.0.51", "02:00:00:00:0a:33", eth1}};
    // Each router and host gets an ARP entry and a MAC-to-slot entry, so every next hop resolves
    // without sending a request.
    for (const auto &h : hosts) {
        trv::ah_insert(d.t(), d.t().arp, ip4(h.ip), mac(h.mac));
        trv::mh_insert(d.t(), d.t().mac, mac(h.mac), h.slot);
    }
    drain(peer1);
    drain(peer2);
    drain(peer3);

    // The three ways out: forwarded from a network without NAT, dynamic NAT,
    // static translation.
    struct Way {
        const char *src, *src_mac, *router_mac;
        int slot;
        const char *leaves_as;
    };
    const Way ways[] = {
        {"172.16.0.50", LOCAL, "06:00:ac:10:00:01", eth3, "172.16.0.50"},
        {"10.0.0.50", INSIDE_HOST, "06:00:0a:00:00:01", eth1, NAT_ADDRESS},
        {"10.0.0.51", "02:00:00:00:0a:33", "06:00:0a:00:00:01", eth1, "203.0.113.5"}};
    auto send = [&](const Way &w, const char *dst) {
        in(w.slot, FrameBuilder()
                       .eth(w.router_mac, w.src_mac)
                       .ip(w.src, dst)
                       .tcp(40000, 80)
                       .payload(10)
                       .build());
    };

    // While its network is enabled, the /25 takes its part of the /24.
    send(ways[0], "192.0.2.200");
    auto via4 = drain(peer3);
    ASSERT_EQ(via4.size(), 1u);
    EXPECT_EQ(trv::eth_at(via4[0].data()), mac(R4));
    ASSERT_EQ(d.out("disable network 4"), "");

    const std::pair<const char *, const char *> cases[] = {
        {"192.0.2.200", R1}, // the /25 leads into a disabled network
        {"192.0.2.5", R1},   // the /24 before the /16 that holds it too
        {"192.0.9.9", R2},
        {"8.8.8.8", GW}, // no route: the default gateway
    };
    // Each of the three ways is tried against each destination. All leave on eth2 with the way's
    // source address and the destination unchanged.
    for (const Way &w : ways)
        for (auto [dst, router] : cases) {
            SCOPED_TRACE(std::string(w.src) + " to " + dst);
            send(w, dst);
            auto sent = drain(peer2);
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(trv::eth_at(sent[0].data()), mac(router));
            EXPECT_EQ(trv::test::ip_text(sent[0], 26), w.leaves_as);
            EXPECT_EQ(trv::test::ip_text(sent[0], 30), dst);
            EXPECT_EQ(trv::test::bad_checksums(sent[0]), "");
        }
}

} // namespace
