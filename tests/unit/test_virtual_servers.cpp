// Virtual servers on the data path: client frames rewritten towards their
// target and kept there by the session, and the targets' answers rewritten
// back, checked byte by byte on the socketpair interfaces.
#include "farm_fixture.hpp"
#include "trv/engine/sessions.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <cstring>

using trv::test::Bytes;
using trv::test::FrameBuilder;

namespace {

const char *CLIENT_MAC = "02:00:00:00:00:50";
const char *VIP_MAC = "06:00:c6:33:64:0a";  // 198.51.100.10
const char *VIP2_MAC = "06:00:c6:33:64:0b"; // 198.51.100.11
const char *NET2_MAC = "06:00:cb:00:71:01"; // network 2's virtual address

std::string ip_at(const Bytes &f, size_t at) {
    char s[16];
    snprintf(s, sizeof s, "%d.%d.%d.%d", f[at], f[at + 1], f[at + 2], f[at + 3]);
    return s;
}
std::string mac_at(const Bytes &f, size_t at) {
    char s[18];
    snprintf(s, sizeof s, "%02x:%02x:%02x:%02x:%02x:%02x", f[at], f[at + 1], f[at + 2], f[at + 3],
             f[at + 4], f[at + 5]);
    return s;
}
int port_at(const Bytes &f, size_t at) {
    return f[at] << 8 | f[at + 1];
}

// What a frame looks like on the wire, in one comparable line.
struct Seen {
    std::string dst_mac, src_mac, src, dst;
    int sport, dport;
    bool operator==(const Seen &) const = default;
};
std::ostream &operator<<(std::ostream &o, const Seen &s) {
    return o << s.dst_mac << " " << s.src_mac << " " << s.src << ":" << s.sport << " > " << s.dst
             << ":" << s.dport;
}
Seen seen(const Bytes &f) {
    return {mac_at(f, 0), mac_at(f, 6), ip_at(f, 26), ip_at(f, 30), port_at(f, 34), port_at(f, 36)};
}

class VirtualServers : public trv::test::FarmTest {
  public:
    void SetUp() override {
        FarmTest::SetUp();
        server(1, "198.51.100.10", "80", "1,2,3");
    }
    void server(int n, const char *vip, const char *port, const char *targets,
                std::initializer_list<std::string> more = {}) {
        std::string p = "server " + std::to_string(n) + " ";
        run({p + "ipaddr " + vip, p + "port " + port, p + "targets " + targets});
        for (const auto &l : more) run({p + l});
        d.run("commit server " + std::to_string(n));
        drain(peer1); // what the commit announced
        drain(peer2);
    }
    Bytes client(const char *src = "198.51.100.50", uint16_t sport = 40000,
                 const char *vip = "198.51.100.10", uint16_t dport = 80,
                 const char *vip_mac = VIP_MAC) {
        return FrameBuilder()
            .eth(vip_mac, CLIENT_MAC)
            .ip(src, vip)
            .tcp(sport, dport)
            .payload(20)
            .build();
    }
    Bytes answer(int target, uint16_t sport = 8080, const char *dst = "198.51.100.50",
                 uint16_t dport = 40000) {
        return FrameBuilder()
            .eth(NET2_MAC, target_mac(target).c_str())
            .ip(target_ip(target).c_str(), dst)
            .tcp(sport, dport)
            .payload(20)
            .build();
    }
    // The one frame a dispatch sent on `peer`; an empty Seen when none or several.
    Seen one(int peer) {
        auto frames = drain(peer);
        EXPECT_LE(frames.size(), 1u);
        if (frames.size() != 1) return {};
        EXPECT_EQ(trv::test::bad_checksums(frames[0]), "");
        return seen(frames[0]);
    }
    Seen to_target(int n, const char *dst = nullptr, int dport = 8080, int sport = 40000) {
        return {target_mac(n), NET2_MAC, "198.51.100.50", dst ? dst : target_ip(n), sport, dport};
    }
    int session_target(const char *client, int srv, uint16_t port = 0) {
        trv::SESSION *s =
            trv::st_lookup_server(d.t(), d.t().sessions, trv::test::ip4(client), htons(port), srv);
        return s ? s->target : 0;
    }
};

// A frame too short for what a step reads is dropped under its reason and
// never read past; the cut frames are exactly as long as they say.
TEST_F(VirtualServers, FramesCutShortAreDroppedUnderTheirReason) {
    auto cut = [](Bytes f, size_t length) {
        f.resize(length);
        return f;
    };
    auto ping = [](bool fragmented) {
        FrameBuilder b;
        b.eth(VIP_MAC, CLIENT_MAC).ip("198.51.100.50", "198.51.100.10").icmp(8, 1, 1).payload(8);
        if (fragmented) b.fragment(0, true);
        return b.build();
    };
    struct Case {
        const char *what;
        Bytes frame;
        trv::DropReason why;
    };
    const Case cases[] = {
        {"ports cut", cut(client(), 14 + 20 + 3), trv::DROP_SHORT},
        {"IP header cut", cut(client(), 14 + 19), trv::DROP_BAD_IPV4},
        {"ping cut after the type", cut(ping(false), 14 + 20 + 1), trv::DROP_BAD_IPV4},
        {"first fragment of a ping", ping(true), trv::DROP_BAD_IPV4},
    };
    for (const Case &c : cases) {
        uint64_t before = d.t().drops.count[c.why];
        in(eth1, c.frame);
        EXPECT_TRUE(drain(peer1).empty()) << c.what;
        EXPECT_TRUE(drain(peer2).empty()) << c.what;
        EXPECT_EQ(d.t().drops.count[c.why], before + 1) << c.what;
    }
    EXPECT_EQ(live(1).psent.get() + live(2).psent.get() + live(3).psent.get(), 0u);
    in(eth1, ping(false)); // whole, it is answered
    EXPECT_EQ(drain(peer1).size(), 1u);
}

TEST_F(VirtualServers, ClientsStayWithTheirTargetUntilItFails) {
    in(eth1, client());
    EXPECT_EQ(one(peer2), to_target(1));
    in(eth1, client());
    EXPECT_EQ(one(peer2), to_target(1));
    in(eth1, client("198.51.100.51"));
    EXPECT_EQ(one(peer2).dst, target_ip(2));
    EXPECT_EQ(live(1).sessions.get(), 1u);
    EXPECT_EQ(live(1).psent.get(), 2u);
    EXPECT_EQ(live(1).bsent.get(), 2u * client().size());

    set_up(1, false);
    in(eth1, client());
    EXPECT_EQ(one(peer2), to_target(3));
    EXPECT_EQ(session_target("198.51.100.50", 1), 3);
    EXPECT_EQ(live(1).sessions.get(), 0u);
    EXPECT_EQ(live(3).sessions.get(), 1u);
    EXPECT_EQ(d.t().sessions.count, 2);
}

TEST_F(VirtualServers, PortRelevanceBalancesEachConnection) {
    server(2, "198.51.100.11", "80", "1,2", {"portrel on"});
    in(eth1, client("198.51.100.50", 40000, "198.51.100.11", 80, VIP2_MAC));
    in(eth1, client("198.51.100.50", 40001, "198.51.100.11", 80, VIP2_MAC));
    auto frames = drain(peer2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(seen(frames[0]).dst, target_ip(1));
    EXPECT_EQ(seen(frames[1]).dst, target_ip(2));
    EXPECT_EQ(session_target("198.51.100.50", 2, 40001), 2);
    EXPECT_EQ(session_target("198.51.100.50", 2), 0); // no address-only session
}

TEST_F(VirtualServers, FragmentsOfADatagramFollowItsFirst) {
    server(2, "198.51.100.11", "80", "1,2", {"portrel on"});
    server(3, "198.51.100.12", "0", "3,4");
    auto frag = [](const char *vip, uint16_t id, bool first, uint16_t sport = 40000) {
        const char *mac = strcmp(vip, "198.51.100.11") == 0 ? VIP2_MAC : "06:00:c6:33:64:0c";
        FrameBuilder b;
        b.eth(mac, CLIENT_MAC).ip("198.51.100.50", vip).ip_id(id);
        if (first) return b.fragment(0, true).udp(sport, 80).payload(32).build();
        // the data where the ports would be reads as port 80 to port 80
        return b.fragment(5, false).protocol(17).payload(Bytes{0, 80, 0, 80, 1, 2, 3, 4}).build();
    };
    auto dst_of = [&](const Bytes &f) {
        in(eth1, f);
        auto out = drain(peer2);
        return out.size() == 1 ? ip_at(out[0], 30) : std::to_string(out.size()) + " frames";
    };
    // Two connections of one client go to two targets, and each datagram's
    // later fragments go where its first went, whatever their data says.
    EXPECT_EQ(dst_of(frag("198.51.100.11", 1, true, 40000)), target_ip(1));
    EXPECT_EQ(dst_of(frag("198.51.100.11", 2, true, 40001)), target_ip(2));
    EXPECT_EQ(dst_of(frag("198.51.100.11", 2, false)), target_ip(2));
    EXPECT_EQ(dst_of(frag("198.51.100.11", 1, false)), target_ip(1));
    EXPECT_EQ(live(1).psent.get(), 2u);
    EXPECT_EQ(live(2).psent.get(), 2u);
    // Whose first fragment was never seen: nothing to follow with portrel.
    EXPECT_EQ(dst_of(frag("198.51.100.11", 3, false)), "0 frames");
    EXPECT_EQ(d.t().drops.count[trv::DROP_FRAGMENT], 1u);
    // An any-port server without portrel has the client's address-only
    // choice, which every later fragment of the client follows.
    std::string first = dst_of(frag("198.51.100.12", 7, false));
    EXPECT_TRUE(first == target_ip(3) || first == target_ip(4)) << first;
    EXPECT_EQ(dst_of(frag("198.51.100.12", 8, false)), first);
    EXPECT_EQ(dst_of(frag("198.51.100.12", 9, true)), first);
}

TEST_F(VirtualServers, AnyPortServerWinsAndKeepsThePort) {
    server(2, "198.51.100.10", "0", "4");
    in(eth1, client());
    EXPECT_EQ(one(peer2), to_target(4, nullptr, 80));
    in(eth1, client("198.51.100.50", 40000, "198.51.100.10", 443));
    EXPECT_EQ(one(peer2), to_target(4, nullptr, 443));
}

TEST_F(VirtualServers, DirectServerReturnChangesOnlyTheMacs) {
    target(1).dsr = 1;
    target(1).port = 0;
    in(eth1, client());
    EXPECT_EQ(one(peer2), to_target(1, "198.51.100.10", 80));
}

TEST_F(VirtualServers, AnswersComeBackFromTheVirtualServer) {
    in(eth1, client()); // the session, and the client's MAC learned
    drain(peer2);
    in(eth2, answer(1));
    Seen want{CLIENT_MAC, VIP_MAC, "198.51.100.10", "198.51.100.50", 80, 40000};
    EXPECT_EQ(one(peer1), want);
    EXPECT_EQ(live(1).prcvd.get(), 1u);
    EXPECT_EQ(live(1).brcvd.get(), answer(1).size());
    // an answer of a target that is down is not the virtual server's
    set_up(1, false);
    in(eth2, answer(1));
    EXPECT_EQ(one(peer1), Seen{});
    EXPECT_EQ(live(1).prcvd.get(), 1u);
}

TEST_F(VirtualServers, TargetOfSeveralServersAnswersForTheClientsSession) {
    server(2, "198.51.100.11", "443", "1");
    in(eth1, client("198.51.100.60", 40000, "198.51.100.11", 443, VIP2_MAC));
    drain(peer2);
    in(eth2, answer(1, 8080, "198.51.100.60"));
    Seen want{"", VIP2_MAC, "198.51.100.11", "198.51.100.60", 443, 40000};
    Seen got = one(peer1);
    want.dst_mac = got.dst_mac; // the client's MAC, learned from its frame
    EXPECT_EQ(got, want);
    EXPECT_EQ(got.dst_mac, CLIENT_MAC);
}

TEST_F(VirtualServers, SharedTargetAnswersForTheServerOfEachConnection) {
    // target 4 by address, in a per-connection server and an address-only one
    run({"disable target 4", "unregister target 4", "target 4 port 0"});
    d.run("commit target 4");
    set_up(4, true);
    server(2, "198.51.100.11", "80", "4", {"portrel on"});
    server(3, "198.51.100.12", "5201", "4");
    in(eth1, client("198.51.100.50", 41000, "198.51.100.12", 5201, "06:00:c6:33:64:0c"));
    in(eth1, client("198.51.100.50", 40000, "198.51.100.11", 80, VIP2_MAC));
    drain(peer2);
    struct Case {
        uint16_t sport, dport;
        const char *from;
        int from_port;
    };
    for (const Case c :
         {Case{80, 40000, "198.51.100.11", 80}, Case{5201, 41000, "198.51.100.12", 5201}}) {
        in(eth2, answer(4, c.sport, "198.51.100.50", c.dport));
        Seen got = one(peer1);
        EXPECT_EQ(got.src, c.from) << c.sport;
        EXPECT_EQ(got.sport, c.from_port);
    }
}

TEST_F(VirtualServers, PortPairTranslatesOnlyItsOwnPorts) {
    run({"disable target 4", "unregister target 4", "target 4 port 0"});
    d.run("commit target 4");
    set_up(4, true); // its address entry was made anew
    server(2, "198.51.100.11", "21,20", "4");
    // Other answers are routed as they are; a frame to the balancer's own MAC
    // is never switched.
    d.run("set ipforwarding 1");
    in(eth1, client("198.51.100.50", 40000, "198.51.100.11", 21, VIP2_MAC));
    EXPECT_EQ(one(peer2), to_target(4, nullptr, 21));
    struct Case {
        uint16_t sport;
        const char *src_seen;
    };
    for (const Case c :
         {Case{21, "198.51.100.11"}, Case{20, "198.51.100.11"}, Case{5000, "203.0.113.14"}}) {
        in(eth2, answer(4, c.sport));
        auto frames = drain(peer1);
        ASSERT_EQ(frames.size(), 1u) << c.sport;
        EXPECT_EQ(seen(frames[0]).src, c.src_seen) << c.sport;
        EXPECT_EQ(seen(frames[0]).sport, c.sport);
    }
    EXPECT_EQ(live(4).prcvd.get(), 2u);
}

struct Refusal {
    const char *what;
    void (*setup)(VirtualServers &v);
    Bytes (*frame)();
};

class Refused : public VirtualServers, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refused, NothingGoesOutAndNoSessionIsMade) {
    GetParam().setup(*this);
    in(eth1, GetParam().frame());
    EXPECT_TRUE(drain(peer2).empty());
    EXPECT_EQ(d.t().sessions.count, 0);
}

Bytes client_frame() {
    return FrameBuilder()
        .eth(VIP_MAC, CLIENT_MAC)
        .ip("198.51.100.50", "198.51.100.10")
        .tcp(40000, 80)
        .payload(20)
        .build();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Refused,
    ::testing::Values(Refusal{"no_usable_target",
                              [](VirtualServers &v) {
                                  for (int n : {1, 2, 3}) v.set_up(n, false);
                              },
                              client_frame},
                      Refusal{"disabled_server",
                              [](VirtualServers &v) { v.run({"disable server 1"}); }, client_frame},
                      Refusal{"udp_to_a_tcp_server",
                              [](VirtualServers &v) {
                                  v.run({"disable server 1", "unregister server 1"});
                                  v.server(1, "198.51.100.10", "80", "1,2,3", {"protocol tcp"});
                              },
                              [] {
                                  return FrameBuilder()
                                      .eth(VIP_MAC, CLIENT_MAC)
                                      .ip("198.51.100.50", "198.51.100.10")
                                      .udp(5000, 80)
                                      .payload(8)
                                      .build();
                              }},
                      Refusal{"ports_cut_off", [](VirtualServers &) {},
                              [] {
                                  Bytes f = client_frame();
                                  f.resize(14 + 20 + 3);
                                  f[17] = 23; // an IP total length that fits what is left
                                  return f;
                              }}),
    [](const auto &info) { return std::string(info.param.what); });

TEST_F(VirtualServers, HealthLikeAcknowledgementsAreStillClientTraffic) {
    // the upper half of the acknowledgement names target 1, as a TCP-open
    // answer would; a client's segment to the VIP is balanced all the same
    auto f = FrameBuilder()
                 .eth(VIP_MAC, CLIENT_MAC)
                 .ip("198.51.100.50", "198.51.100.10")
                 .tcp(40000, 80, 5, 1u << 16 | 1, 0x10)
                 .build();
    in(eth1, f);
    EXPECT_EQ(one(peer2), to_target(1));
}

// An ICMP error from `src` on `smac` to `dst` on `dmac`, quoting `quote`.
Bytes icmp_error(const std::string &dmac, const std::string &smac, const std::string &src,
                 const std::string &dst, const Bytes &quote, uint8_t type = 3, uint8_t code = 4) {
    return FrameBuilder()
        .eth(dmac.c_str(), smac.c_str())
        .ip(src.c_str(), dst.c_str())
        .icmp(type, 0, 1400, code)
        .payload(quote)
        .build();
}

// The IP datagram of a frame (what an ICMP error quotes).
Bytes datagram(const Bytes &f, size_t n = SIZE_MAX) {
    return Bytes(f.begin() + 14, f.begin() + 14 + static_cast<long>(std::min(n, f.size() - 14)));
}

Bytes segment(const std::string &src, const std::string &dst, uint16_t sport, uint16_t dport,
              int options = 0) {
    return FrameBuilder()
        .ip(src.c_str(), dst.c_str())
        .ip_options(options)
        .tcp(sport, dport)
        .payload(16)
        .build();
}

const char *ROUTER_MAC = "02:00:00:00:00:fe"; // 198.51.100.254, between clients and the VIP

// Errors about a balanced flow reach the target of the client's session or
// the client, with the outer and the quoted headers rewritten as the flow's
// frames are, and every checksum (the quote's too) right.
TEST_F(VirtualServers, IcmpErrorsReachTheTargetOrTheClientOfTheSession) {
    const std::string CLIENT = "198.51.100.50", VIP = "198.51.100.10";
    in(eth1, client());
    drain(peer2);
    int n = session_target(CLIENT.c_str(), 1);
    ASSERT_GE(n, 1);
    const std::string T = target_ip(n);
    struct Case {
        const char *name;
        bool from_client_side;
        Bytes error;
        Seen outer, quote; // MACs empty for the quote
    };
    const Case cases[] = {
        {"a router's fragmentation needed for the server's segment",
         true,
         icmp_error(VIP_MAC, ROUTER_MAC, "198.51.100.254", VIP,
                    datagram(segment(VIP, CLIENT, 80, 40000))),
         {target_mac(n), NET2_MAC, "198.51.100.254", T, 3 << 8 | 4, 0},
         {"", "", T, CLIENT, 8080, 40000}},
        {"a router's time exceeded",
         true,
         icmp_error(VIP_MAC, ROUTER_MAC, "198.51.100.254", VIP,
                    datagram(segment(VIP, CLIENT, 80, 40000)), 11, 0),
         {target_mac(n), NET2_MAC, "198.51.100.254", T, 11 << 8, 0},
         {"", "", T, CLIENT, 8080, 40000}},
        {"the target's port unreachable for the client's segment",
         false,
         icmp_error(NET2_MAC, target_mac(n), T, CLIENT, datagram(segment(CLIENT, T, 40000, 8080)),
                    3, 3),
         {CLIENT_MAC, VIP_MAC, VIP, CLIENT, 3 << 8 | 3, 0},
         {"", "", CLIENT, VIP, 40000, 80}},
        {"a router behind the target keeps its address",
         false,
         icmp_error(NET2_MAC, "02:00:00:00:01:fe", "203.0.113.254", CLIENT,
                    datagram(segment(CLIENT, T, 40000, 8080))),
         {CLIENT_MAC, VIP_MAC, "203.0.113.254", CLIENT, 3 << 8 | 4, 0},
         {"", "", CLIENT, VIP, 40000, 80}},
    };
    auto sessions = d.t().sessions.count;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        in(c.from_client_side ? eth1 : eth2, c.error);
        auto sent = drain(c.from_client_side ? peer2 : peer1);
        ASSERT_EQ(sent.size(), 1u);
        const Bytes &f = sent[0];
        ASSERT_EQ(f.size(), c.error.size());
        Bytes q = trv::test::quoted(f);
        // type and code in place of the ports of the outer frame
        Seen outer = seen(f);
        outer.sport = f[34] << 8 | f[35];
        outer.dport = 0;
        Seen quote = seen(q);
        quote.dst_mac = quote.src_mac = "";
        EXPECT_EQ(outer, c.outer);
        EXPECT_EQ(quote, c.quote);
        EXPECT_EQ(trv::test::bad_checksums(f), "");
        EXPECT_EQ(trv::test::bad_checksums(q), "");
        EXPECT_EQ(f[40] << 8 | f[41], 1400); // the next-hop MTU stays
    }
    // An error about a client without a session goes to no target and makes
    // no session.
    in(eth1, icmp_error(VIP_MAC, ROUTER_MAC, "198.51.100.254", VIP,
                        datagram(segment(VIP, "198.51.100.99", 80, 40000))));
    EXPECT_TRUE(drain(peer2).empty());
    EXPECT_EQ(d.t().sessions.count, sessions);
}

// An error must quote the IP header it names and 8 bytes after it; one that
// does not is dropped and counted, whatever its frame claims.
TEST_F(VirtualServers, IcmpErrorsWithAShortQuoteAreDropped) {
    const std::string CLIENT = "198.51.100.50", VIP = "198.51.100.10";
    in(eth1, client());
    drain(peer2);
    Bytes plain = datagram(segment(VIP, CLIENT, 80, 40000));
    Bytes options = datagram(segment(VIP, CLIENT, 80, 40000, 1)); // a header of 24 bytes
    Bytes ipv6 = plain;
    ipv6[0] = 0x65;
    Bytes cut_frame = icmp_error(VIP_MAC, ROUTER_MAC, "198.51.100.254", VIP, plain);
    cut_frame.resize(14 + 20 + 8 + 20 + 7); // the IP header says more than arrived
    struct Case {
        const char *name;
        Bytes error;
        bool kept;
    } cases[] = {
        {"no quote", icmp_error(VIP_MAC, ROUTER_MAC, "198.51.100.254", VIP, {}), false},
        {"the IP header alone",
         icmp_error(VIP_MAC, ROUTER_MAC, "198.51.100.254", VIP, datagram(plain, 20)), false},
        {"7 bytes after it",
         icmp_error(VIP_MAC, ROUTER_MAC, "198.51.100.254", VIP,
                    Bytes(plain.begin(), plain.begin() + 27)),
         false},
        {"8 bytes after it",
         icmp_error(VIP_MAC, ROUTER_MAC, "198.51.100.254", VIP,
                    Bytes(plain.begin(), plain.begin() + 28)),
         true},
        {"options, 8 bytes after 20",
         icmp_error(VIP_MAC, ROUTER_MAC, "198.51.100.254", VIP,
                    Bytes(options.begin(), options.begin() + 28)),
         false},
        {"options, 8 bytes after 24",
         icmp_error(VIP_MAC, ROUTER_MAC, "198.51.100.254", VIP,
                    Bytes(options.begin(), options.begin() + 32)),
         true},
        {"not an IPv4 header", icmp_error(VIP_MAC, ROUTER_MAC, "198.51.100.254", VIP, ipv6), false},
        {"a frame cut short", cut_frame, false},
    };
    uint64_t dropped = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        in(eth1, c.error);
        auto sent = drain(peer2);
        dropped += !c.kept;
        EXPECT_EQ(d.t().drops.count[trv::DROP_ICMP_QUOTE], dropped);
        ASSERT_EQ(sent.size(), c.kept ? 1u : 0u);
        if (!c.kept) continue;
        EXPECT_EQ(trv::test::bad_checksums(sent[0]), "");
        Bytes q = trv::test::quoted(sent[0]);
        EXPECT_EQ(trv::test::ref_checksum(q.data() + 14, (q[14] & 15) * 4u), 0);
        EXPECT_EQ(trv::test::ip_text(q, 26), target_ip(session_target(CLIENT.c_str(), 1)));
    }
}

} // namespace
