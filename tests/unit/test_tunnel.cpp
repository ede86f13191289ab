// IP-in-IP towards targets: the encapsulated frame byte by byte, the next hop
// on the target's own network or through a router, and what happens to a
// datagram that does not fit the outgoing link.
#include "farm_fixture.hpp"
#include "trv/engine/drops.hpp"
#include "trv/engine/tunnel.hpp"

#include <string>

using trv::test::Bytes;
using trv::test::FrameBuilder;

namespace {

const char *CLIENT_MAC = "02:00:00:00:00:50";
const char *VIP_MAC = "06:00:c6:33:64:0a";  // 198.51.100.10
const char *NET2_MAC = "06:00:cb:00:71:01"; // network 2's virtual address
const char *ROUTER_MAC = "02:00:00:00:02:54";
const char *FAR = "192.0.2.10";

Bytes slice(const Bytes &f, size_t at, size_t n) {
    return Bytes(f.begin() + long(at), f.begin() + long(at + n));
}

class Tunnel : public trv::test::FarmTest {
  public:
    void SetUp() override {
        FarmTest::SetUp();
        d.t().tunnel.ip_id = 7;
        target(1).ipip = 1;
        target(1).port = 0;
        run({"server 1 ipaddr 198.51.100.10", "server 1 port 80", "server 1 targets 1"});
        d.run("commit server 1");
        drain(peer1);
        drain(peer2);
    }
    // A client's segment to the virtual server: `size` bytes of datagram.
    Bytes client(int size = 60, bool df = true) {
        FrameBuilder b;
        b.eth(VIP_MAC, CLIENT_MAC).ip("198.51.100.50", "198.51.100.10").tcp(40000, 80);
        if (!df) b.fragment(0, false);
        return b.payload(size - 40).build();
    }
    // Target 1 moved to another subnet, behind 203.0.113.254.
    void beyond_router(bool resolved = true) {
        d.run("route 192.0.2.0 255.255.255.0 203.0.113.254");
        target(1).ipaddr = trv::test::ip4(FAR);
        target(1).network = 0;
        if (resolved) resolve_router();
    }
    void resolve_router(bool learned = true) {
        trv::ARPENTRY *e = trv::ah_learn(d.t(), d.t().arp, trv::test::ip4("203.0.113.254"),
                                         trv::test::mac(ROUTER_MAC));
        e->seen = now();
        if (learned) trv::mh_insert(d.t(), d.t().mac, trv::test::mac(ROUTER_MAC), eth2);
    }
    uint64_t dropped(trv::DropReason r) { return d.t().drops.count[r]; }
};

TEST(TunnelFrame, OuterHeaderAgainstExactBytes) {
    unsigned char out[trv::TUNNEL_HEAD_LEN];
    trv::ipip_head(out, trv::test::mac(ROUTER_MAC), trv::test::mac(NET2_MAC),
                   trv::test::ip4("203.0.113.1"), trv::test::ip4(FAR), 0, 7, true, 0, false, 60);
    EXPECT_EQ(Bytes(out, out + sizeof out),
              trv::test::hex("02 00 00 00 02 54  06 00 cb 00 71 01  08 00"
                             "45 00 00 50  00 07 40 00  40 04 3c 97"
                             "cb 00 71 01  c0 00 02 0a"));

    // A later fragment: offset in 8-byte units, MF, no DF, the same checksum rule.
    trv::ipip_head(out, trv::test::mac(ROUTER_MAC), trv::test::mac(NET2_MAC),
                   trv::test::ip4("203.0.113.1"), trv::test::ip4(FAR), 0x10, 7, false, 552, true,
                   16);
    Bytes f(out, out + sizeof out);
    EXPECT_EQ(slice(f, 14, 10), trv::test::hex("45 10 00 24  00 07 20 45  40 04"));
    f.resize(14 + 0x24, 0);
    EXPECT_EQ(trv::test::bad_checksums(f), "");
}

TEST(TunnelFrame, FitTable) {
    using trv::TunnelFit;
    struct Case {
        int inner;
        bool df;
        int mtu;
        TunnelFit want;
    } cases[] = {
        {1480, true, 1500, TunnelFit::WHOLE},      {1481, true, 1500, TunnelFit::FRAG_DF},
        {1481, false, 1500, TunnelFit::FRAGMENTS}, {9000, true, 0, TunnelFit::WHOLE},
        {48, true, 68, TunnelFit::WHOLE},
    };
    for (const auto &c : cases)
        EXPECT_EQ(trv::tunnel_fit(c.inner, c.df, c.mtu), c.want) << c.inner << " in " << c.mtu;
}

TEST_F(Tunnel, OnTheTargetsNetworkTheTargetIsTheNextHop) {
    Bytes f = client();
    in(eth1, f);
    auto out = drain(peer2);
    ASSERT_EQ(out.size(), 1u);
    const Bytes &o = out[0];
    ASSERT_EQ(o.size(), f.size() + 20);
    EXPECT_EQ(slice(o, 0, 6), slice(trv::test::hex("02 00 00 00 01 01"), 0, 6));
    EXPECT_EQ(slice(o, 6, 6), slice(trv::test::hex("06 00 cb 00 71 01"), 0, 6));
    // from network 2's virtual address to the target, the client's datagram untouched
    EXPECT_EQ(slice(o, 26, 8), trv::test::hex("cb 00 71 01 cb 00 71 0b"));
    EXPECT_EQ(o[23], 4);
    EXPECT_EQ(slice(o, 34, f.size() - 14), slice(f, 14, f.size() - 14));
    EXPECT_EQ(trv::test::bad_checksums(o), "");
    EXPECT_EQ(live(1).psent.get(), 1u);
}

TEST_F(Tunnel, BeyondARouterTheRouterIsTheNextHop) {
    beyond_router(false);
    // the router's MAC is asked for first; the frame waits for nobody
    in(eth1, client());
    auto asked = drain(peer2);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0][12], 0x08);
    EXPECT_EQ(asked[0][13], 0x06); // ARP
    EXPECT_EQ(slice(asked[0], 38, 4), trv::test::hex("cb 00 71 fe"));
    EXPECT_EQ(dropped(trv::DROP_UNRESOLVED), 1u);

    resolve_router();
    Bytes f = client();
    in(eth1, f);
    auto out = drain(peer2);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(slice(out[0], 0, 6), slice(trv::test::hex("02 00 00 00 02 54"), 0, 6));
    EXPECT_EQ(slice(out[0], 26, 8), trv::test::hex("cb 00 71 01 c0 00 02 0a"));
    EXPECT_EQ(slice(out[0], 34, f.size() - 14), slice(f, 14, f.size() - 14));
}

// A next hop whose interface is not known yet: the frame is flooded as
// switching floods, whole, or dropped without switching.
TEST_F(Tunnel, UnknownInterfaceOfTheNextHop) {
    beyond_router(false);
    resolve_router(false);
    Bytes f = client();
    d.run("no l2switch");
    in(eth1, f);
    EXPECT_TRUE(drain(peer2).empty());
    EXPECT_EQ(dropped(trv::DROP_NOT_SWITCHED), 1u);
    d.run("l2switch");
    in(eth1, f);
    auto out = drain(peer2);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(slice(out[0], 26, 8), trv::test::hex("cb 00 71 01 c0 00 02 0a"));
    EXPECT_EQ(slice(out[0], 34, f.size() - 14), slice(f, 14, f.size() - 14));
    EXPECT_TRUE(drain(peer1).empty());
}

// A router between the target and the client that needs smaller datagrams
// tells the virtual address, which the target answers from: the error
// reaches the target as it came, inside the tunnel.
TEST_F(Tunnel, ErrorsAboutTheTargetsAnswersFollowThroughTheTunnel) {
    in(eth1, client()); // the client's session
    drain(peer2);
    Bytes quote = FrameBuilder().ip("198.51.100.10", "198.51.100.50").tcp(80, 40000).build();
    quote = slice(quote, 14, 28);
    Bytes error = FrameBuilder()
                      .eth(VIP_MAC, "02:00:00:00:00:fe")
                      .ip("198.51.100.254", "198.51.100.10")
                      .icmp(3, 0, 1400, 4)
                      .payload(quote)
                      .build();
    in(eth1, error);
    auto out = drain(peer2);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][23], 4);
    EXPECT_EQ(slice(out[0], 30, 4), trv::test::hex("cb 00 71 0b"));
    EXPECT_EQ(slice(out[0], 34, error.size() - 14), slice(error, 14, error.size() - 14));
}

TEST_F(Tunnel, TooBigForTheLink) {
    beyond_router();
    d.t().ifs.slots[eth2].mtu = 576;
    trv::uptime_seconds(d.t());

    // 556 bytes of datagram and the outer header fill the link exactly
    in(eth1, client(556));
    EXPECT_EQ(drain(peer2).size(), 1u);

    // With DF: "fragmentation needed" back to where the datagram came from,
    // from the virtual server, with the room the tunnel leaves.
    Bytes big = client(600);
    in(eth1, big);
    EXPECT_TRUE(drain(peer2).empty());
    auto back = drain(peer1);
    ASSERT_EQ(back.size(), 1u);
    const Bytes &e = back[0];
    EXPECT_EQ(trv::test::bad_checksums(e), "");
    EXPECT_EQ(slice(e, 0, 12), trv::test::hex("02 00 00 00 00 50 06 00 c6 33 64 0a"));
    EXPECT_EQ(slice(e, 26, 8), trv::test::hex("c6 33 64 0a c6 33 64 32"));
    EXPECT_EQ(e[23], 1);
    EXPECT_EQ(slice(e, 34, 2), trv::test::hex("03 04"));
    EXPECT_EQ(slice(e, 38, 4), trv::test::hex("00 00 02 2c")); // next-hop MTU 556
    EXPECT_EQ(e.size(), 14u + 20 + 8 + 548);
    EXPECT_EQ(slice(e, 42, 548), slice(big, 14, 548)); // the datagram's head, quoted
    EXPECT_EQ(dropped(trv::DROP_TUNNEL_DF), 1u);

    // ... no more than the budget allows in one second
    d.t().tunnel.icmp_sent = trv::ICMP_ERRORS_PER_SECOND;
    in(eth1, big);
    EXPECT_TRUE(drain(peer1).empty());
    EXPECT_EQ(dropped(trv::DROP_ICMP_LIMITED), 1u);

    // never an error about an error: a router's, about the target's answer
    // to this client, is dropped alone
    d.t().tunnel.icmp_sent = 0;
    Bytes quote = FrameBuilder().ip("198.51.100.10", "198.51.100.50").tcp(80, 40000).build();
    quote = slice(quote, 14, 28);
    quote.resize(600 - 28, 0);
    Bytes error = FrameBuilder()
                      .eth(VIP_MAC, "02:00:00:00:00:fe")
                      .ip("198.51.100.254", "198.51.100.10")
                      .icmp(3, 0, 1400, 4)
                      .payload(quote)
                      .build();
    uint64_t mtu_drops = dropped(trv::DROP_MTU);
    in(eth1, error);
    EXPECT_TRUE(drain(peer1).empty());
    EXPECT_TRUE(drain(peer2).empty());
    EXPECT_EQ(dropped(trv::DROP_MTU), mtu_drops + 1);

    // Without DF: the outer datagram in fragments, 552 and 48 bytes.
    Bytes loose = client(600, false);
    in(eth1, loose);
    auto parts = drain(peer2);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].size(), 14u + 20 + 552);
    EXPECT_EQ(parts[1].size(), 14u + 20 + 48);
    EXPECT_EQ(slice(parts[0], 18, 2), slice(parts[1], 18, 2));  // one identification
    EXPECT_EQ(slice(parts[0], 20, 2), trv::test::hex("20 00")); // MF, offset 0
    EXPECT_EQ(slice(parts[1], 20, 2), trv::test::hex("00 45")); // offset 552 / 8
    Bytes whole = slice(parts[0], 34, 552);
    Bytes rest = slice(parts[1], 34, 48);
    whole.insert(whole.end(), rest.begin(), rest.end());
    EXPECT_EQ(whole, slice(loose, 14, 600));
    for (const auto &p : parts) EXPECT_EQ(trv::test::bad_checksums(p), "");
}

} // namespace
