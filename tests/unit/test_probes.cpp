// Health probes on the wire and the recognition of their answers, through
// socketpair slots: what goes out where, and what an answer changes.
#include "fixture.hpp"
#include "framebuilder.hpp"
#include "trv/common/byteorder.hpp"
#include "trv/engine/arphash.hpp"
#include "trv/engine/machash.hpp"
#include "trv/health/probes.hpp"
#include "trv/health/verdict.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <utility>
#include <vector>

using trv::test::bad_checksums;
using trv::test::Bytes;
using trv::test::Daemon;
using trv::test::FrameBuilder;
using trv::test::hex;
using trv::test::ip4;
using trv::test::mac;

namespace {

// The uptime second the Site clock is brought to; after the first second() call, probes carry NOW
// + 1, and answers record it as last_ok.
constexpr unsigned NOW = 100;
// OWN_MAC is the network's real MAC and the source of every probe; TARGET_MAC and GATEWAY_MAC are
// learned on eth1 and become the destinations.
const char *const OWN_MAC = "06:00:0a:00:00:01";
const char *const TARGET_MAC = "02:00:00:00:00:15";
const char *const GATEWAY_MAC = "02:00:00:00:00:fe";

// Network 1 (10.0.0.0/24, real 10.0.0.1) attached to eth1 only; eth2 belongs
// to no network. Target 7 at 10.0.0.21, resolved and learned on eth1, with
// ping, agent and TCP-open checks; target 8 at 10.0.0.22 with an agent
// check; the gateway 10.0.0.254 with a ping check. The clock stands at NOW.
struct Site {
    // Each fake interface comes with a peer socket, and the test reads from that socket whatever
    // the daemon sends on the slot.
    Site() {
        eth1 = d.fake_interface("eth1", &peer1);
        eth2 = d.fake_interface("eth2", &peer2);
        // Reads the uptime once, then steps the platform clock one unit at a time until the uptime
        // reads NOW.
        trv::uptime_seconds(t());
        while (trv::uptime_seconds(t()) < NOW) d.platform.clock += 1;
        trv::NETWORK &n = t().cfg.networks[1];
        n.registered = n.enabled = 1;
        n.addr = ip4("10.0.0.0");
        n.mask = ip4("255.255.255.0");
        n.real = ip4("10.0.0.1");
        n.real_mac = mac(OWN_MAC);
        n.interfaces[eth1] = 1;
        // The ARP entry of the real address itself; the preconditions test shows that probes stop,
        // uncounted, once this entry is gone.
        trv::ARPENTRY *own = trv::ah_insert(t(), t().arp, n.real, n.real_mac);
        own->vip = own->fix = 1;
        own->net = 1;
        // The target and the gateway are resolved and their MACs learned on eth1, which is why
        // probes go out on eth1 and never on eth2.
        resolve("10.0.0.21", TARGET_MAC, eth1);
        resolve("10.0.0.254", GATEWAY_MAC, eth1);
        target(7, "10.0.0.21");
        // ping_seq starts at 1, so the first echo carries sequence 1.
        g().ping_interval = 1, g().ping_timeout = 10, t().checks[7].ping_seq = 1;
        g().agent_interval = 1, g().agent_timeout = 10, g().agent_port = 4000;
        g().tcpopen_interval = 1, g().tcpopen_timeout = 10, g().tcpopen_port = 80;
        // Target 8 has only an agent check, so that agent answers naming 8 can be told apart from
        // those for 7.
        target(8, "10.0.0.22");
        t().cfg.targets[8].agent_interval = 1, t().cfg.targets[8].agent_timeout = 10;
        trv::GATEWAY &gw = t().cfg.gateway;
        gw.ipaddr = ip4("10.0.0.254");
        gw.active = 1;
        gw.ping_interval = 1, gw.ping_timeout = 10;
        // The shared source-port counter for TCP-open probes; the first SYN leaves from 30000, the
        // port that segment() addresses its answers to.
        trv::tcp_probe_ports(t()).next = 30000;
    }
    trv::Trv &t() { return d.t(); }
    trv::TARGET &g() { return t().cfg.targets[7]; }
    void target(int n, const char *address) {
        trv::TARGET &x = t().cfg.targets[n];
        x.ipaddr = ip4(address);
        x.network = 1;
        x.registered = x.enabled = 1;
    }
    void resolve(const char *address, const char *hw, int slot) {
        trv::ARPENTRY *e = trv::ah_insert(t(), t().arp, ip4(address), mac(hw));
        // A sighting one second old. The IP-in-IP test clears seen on the router's entry to make
        // its target count as down.
        e->seen = NOW - 1;
        e->net = 1;
        trv::mh_insert(t(), t().mac, mac(hw), slot);
    }
    // Advances the platform clock and reads the uptime, so the next probe or answer sees the new
    // second; each loop calls this before probing.
    void second() {
        d.platform.clock += 1;
        trv::uptime_seconds(t());
    }
    // What the daemon sent on a slot since the last look.
    std::vector<Bytes> sent(int peer) {
        // MSG_DONTWAIT drains every pending frame without blocking; the loop ends at the first
        // recv that returns nothing.
        std::vector<Bytes> frames;
        unsigned char buf[4096];
        for (ssize_t n; (n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
            frames.emplace_back(buf, buf + n);
        return frames;
    }
    // "eth1:echo eth1:syn ...", in the order sent per slot.
    std::string sent_kinds() {
        std::string s;
        // All of eth1's frames come first, then eth2's, so the order is kept per slot but not
        // across slots.
        for (auto [name, peer] : {std::pair{"eth1", peer1}, std::pair{"eth2", peer2}})
            for (const Bytes &f : sent(peer))
                s += std::string(s.empty() ? "" : " ") + name + ":" + kind(f);
        return s;
    }
    // Assumes a 14-byte Ethernet header and a 20-byte IPv4 header. Byte 23 is the IP protocol,
    // byte 34 the ICMP type (8, echo request) and byte 47 the TCP flags (0x02 SYN, 0x10 ACK, 0x11
    // FIN+ACK). Frames under 48 bytes are too short to hold TCP flags, so only the protocol byte
    // can mark them as agent datagrams.
    static std::string kind(const Bytes &f) {
        if (f.size() < 14) return "short";
        if (f[12] == 0x08 && f[13] == 0x06) return "arp";
        if (f.size() < 48) return f[23] == 17 ? "agent" : "?";
        switch (f[23]) {
        case 1:
            return f[34] == 8 ? "echo" : "?";
        case 6:
            return f[47] == 0x02 ? "syn" : f[47] == 0x10 ? "ack" : f[47] == 0x11 ? "finack" : "?";
        case 17:
            return "agent";
        }
        return "?";
    }

    Daemon d;
    int eth1 = -1, eth2 = -1, peer1 = -1, peer2 = -1;
};

unsigned at16(const Bytes &f, size_t off) {
    return trv::get16(f.data() + off);
}
uint32_t at32(const Bytes &f, size_t off) {
    return trv::get32(f.data() + off);
}
Bytes slice(const Bytes &f, size_t off, size_t n) {
    return Bytes(f.begin() + long(off), f.begin() + long(off + n));
}

// Ethernet and IPv4 header of a frame from the real address to the target.
void expect_to_target(const Bytes &f, int proto, const char *what) {
    // The checks run under the given label, so a failure shows which kind of probe broke.
    SCOPED_TRACE(what);
    EXPECT_EQ(slice(f, 0, 12), hex("020000000015 06000a000001"));
    // Version 4 with a header of five words: no IP options, which the fixed offsets used in these
    // tests depend on.
    EXPECT_EQ(slice(f, 12, 3), hex("0800 45"));
    EXPECT_EQ(at16(f, 16), f.size() - 14); // total length
    EXPECT_EQ(at16(f, 20), 0x4000u);       // don't fragment
    EXPECT_EQ(f[22], 64);
    EXPECT_EQ(f[23], proto);
    EXPECT_EQ(slice(f, 26, 8), hex("0a000001 0a000015"));
    EXPECT_EQ(bad_checksums(f), "");
}

TEST(Probe, EachCheckAtItsIntervalWithTheFieldsOfItsProbe) {
    Site s;
    s.g().ping_interval = 2, s.g().agent_interval = 3, s.g().tcpopen_interval = 1;
    s.t().tcp_ip_id = 500;
    // With intervals of 2 (ping), 3 (agent) and 1 (TCP open), second 1 has only a SYN, seconds 2,
    // 4 and 6 add an echo, and seconds 3 and 6 add an agent datagram.
    const char *want[] = {
        "eth1:syn",           "eth1:echo eth1:syn", "eth1:agent eth1:syn",
        "eth1:echo eth1:syn", "eth1:syn",           "eth1:echo eth1:agent eth1:syn"};
    std::vector<Bytes> echoes, agents, syns;
    for (int i = 0; i < 6; ++i) {
        s.second();
        trv::probe_target(s.t(), 7);
        std::string kinds;
        for (const Bytes &f : s.sent(s.peer1)) {
            std::string k = Site::kind(f);
            kinds += (kinds.empty() ? "eth1:" : " eth1:") + k;
            (k == "echo" ? echoes : k == "agent" ? agents : syns).push_back(f);
        }
        EXPECT_EQ(kinds, want[i]) << "second " << i + 1;
        // nothing ever on the interface the target was not learned on
        EXPECT_TRUE(s.sent(s.peer2).empty());
    }
    ASSERT_EQ(echoes.size(), 3u);
    ASSERT_EQ(agents.size(), 2u);
    ASSERT_EQ(syns.size(), 6u);

    for (size_t i = 0; i < echoes.size(); ++i) {
        const Bytes &f = echoes[i];
        // 98 bytes: 14 Ethernet, 20 IP, 8 ICMP and 56 bytes of echo data.
        ASSERT_EQ(f.size(), 98u);
        expect_to_target(f, 1, "echo");
        EXPECT_EQ(slice(f, 34, 2), hex("0800"));
        EXPECT_EQ(at16(f, 38), 7u);    // identifier: the target number
        EXPECT_EQ(at16(f, 40), 1 + i); // sequence
    }
    // Three echoes sent from sequence 1 leave the counter at 4.
    EXPECT_EQ(s.t().checks[7].ping_seq, 4);
    for (const Bytes &f : agents) {
        // 44 bytes: 42 bytes of headers plus a 2-byte payload. The UDP length is 10, the checksum
        // field is 0, and the payload is the target number 7.
        ASSERT_EQ(f.size(), 44u);
        expect_to_target(f, 17, "agent");
        EXPECT_EQ(at16(f, 34), 30007u); // hcportoffset + target
        EXPECT_EQ(at16(f, 36), 4000u);
        EXPECT_EQ(slice(f, 38, 6), hex("000a 0000 0007"));
    }
    for (size_t i = 0; i < syns.size(); ++i) {
        const Bytes &f = syns[i];
        // 74 bytes: a 40-byte TCP header, options included. The timestamp option (kind 8, length
        // 10) starts at byte 60.
        ASSERT_EQ(f.size(), 74u);
        expect_to_target(f, 6, "syn");
        EXPECT_EQ(at16(f, 18), 500 + i);   // IP identification from the shared counter
        EXPECT_EQ(at16(f, 34), 30000 + i); // source ports from the shared counter
        EXPECT_EQ(at16(f, 36), 80u);
        EXPECT_EQ(at32(f, 38), 7u << 16); // sequence: target number x 65536
        EXPECT_EQ(f[47], 0x02);
        EXPECT_EQ(slice(f, 60, 2), hex("080a"));
        EXPECT_EQ(at32(f, 62), NOW + 1 + i); // TSval: the uptime second
        EXPECT_EQ(at32(f, 66), 0u);
    }
    // Six SYNs take IP identifications 500 to 505 and leave the counter at 506.
    EXPECT_EQ(s.t().tcp_ip_id, 506);
}

TEST(Probe, PreconditionsSkipProbesSilently) {
    struct Case {
        const char *what;
        void (*change)(Site &s);
        const char *sent;
        bool ticks; // the checks counted the second
    };
    // The first four cases stop probe_target before the checks are counted, so next_due stays at
    // NOW. The target-side cases (no ARP entry, zero MAC, MAC unknown or learned on eth2) still
    // count the second but send nothing.
    const Case cases[] = {
        {"all met", [](Site &) {}, "eth1:echo eth1:agent eth1:syn", true},
        {"disabled", [](Site &s) { s.g().enabled = 0; }, "", false},
        {"no network", [](Site &s) { s.g().network = 0; }, "", false},
        {"network without real address",
         [](Site &s) { s.t().cfg.networks[1].real = trv::IP4ADDR{}; }, "", false},
        {"own entry missing", [](Site &s) { trv::ah_delete(s.t().arp, ip4("10.0.0.1")); }, "",
         false},
        {"target not in ARPHASH", [](Site &s) { trv::ah_delete(s.t().arp, ip4("10.0.0.21")); }, "",
         true},
        {"target unresolved",
         [](Site &s) { trv::ah_lookup(s.t().arp, ip4("10.0.0.21"))->ethaddr = trv::ETHADDR{}; }, "",
         true},
        {"target MAC never seen", [](Site &s) { trv::mh_forget_interface(s.t().mac, s.eth1); }, "",
         true},
        {"target MAC seen on an interface outside its network",
         [](Site &s) { trv::mh_insert(s.t(), s.t().mac, mac(TARGET_MAC), s.eth2); }, "", true},
    };
    for (const auto &c : cases) {
        Site s;
        s.g().ping_interval = s.g().agent_interval = s.g().tcpopen_interval = 2;
        trv::TARGETHEALTH &h = s.t().checks[7];
        // With interval 2, a counted second moves next_due to NOW + 2.
        h.ping.next_due = h.agent.next_due = h.tcpopen.next_due = NOW; // due this second
        c.change(s);
        // No second() call here, so the uptime is still NOW and the checks are due.
        trv::probe_target(s.t(), 7);
        EXPECT_EQ(s.sent_kinds(), c.sent) << c.what;
        // Counted, the checks are due an interval later; not, still now.
        uint32_t due = c.ticks ? NOW + 2 : NOW;
        EXPECT_EQ(h.ping.next_due, due) << c.what;
        EXPECT_EQ(h.agent.next_due, due) << c.what;
        EXPECT_EQ(h.tcpopen.next_due, due) << c.what;
    }
}

// The seconds of a probe's interval are those in which its target is
// stepped: seconds without a step (target disabled, main loop late) push the
// next probe back by as many.
TEST(Probe, IntervalsCountTheSecondsWithAStep) {
    struct Case {
        int interval;
        const char *seconds; // per second: '+' stepped, 'd' disabled, '-' no step
        const char *probes;  // per second: 'p' a probe left
    };
    // For example, interval 3 with "+dd+++++": the steps in seconds 1, 4 and 5 make three, so the
    // first probe leaves in second 5. Seconds 6, 7 and 8 give the next one in second 8. Disabled
    // seconds count no more than missing steps.
    const Case cases[] = {
        {1, "++++++", "pppppp"},           {3, "++++++++++", "..p..p..p."},
        {5, "+++++++++++", "....p....p."}, {3, "+dd+++++", "....p..p"},
        {3, "++--+++++", "....p..p."},     {5, "+++d-+++++", "......p..."},
    };
    for (const auto &c : cases) {
        Site s;
        s.g().agent_interval = s.g().tcpopen_interval = 0;
        s.g().ping_interval = c.interval;
        std::string probes;
        for (const char *p = c.seconds; *p; ++p) {
            s.second();
            // A disabled target is still stepped; a '-' second is not stepped at all.
            s.g().enabled = *p != 'd';
            if (*p != '-') trv::probe_target(s.t(), 7);
            probes += s.sent(s.peer1).empty() ? '.' : 'p';
        }
        EXPECT_EQ(probes, c.probes) << "interval " << c.interval << ", " << c.seconds;
    }
}

TEST(Probe, PingSequenceTcpPortAndAgentPortWrap) {
    Site s;
    s.g().agent_interval = s.g().tcpopen_interval = 0;
    // After 65534 comes 0, and the counter then stands at 1.
    s.t().checks[7].ping_seq = 65534;
    std::vector<unsigned> seqs;
    for (int i = 0; i < 2; ++i) {
        s.second();
        trv::probe_target(s.t(), 7);
        for (const Bytes &f : s.sent(s.peer1)) seqs.push_back(at16(f, 40));
    }
    EXPECT_EQ(seqs, (std::vector<unsigned>{65534, 0}));
    EXPECT_EQ(s.t().checks[7].ping_seq, 1);

    // One counter for every target: 39999, 40000, then back to 30000.
    s.g().ping_interval = 0;
    s.g().tcpopen_interval = 1;
    s.target(9, "10.0.0.23");
    s.resolve("10.0.0.23", "02:00:00:00:00:17", s.eth1);
    s.t().cfg.targets[9].tcpopen_interval = 1, s.t().cfg.targets[9].tcpopen_port = 443;
    // The port counter runs from 30000 to 40000 and is shared by every target, so target 9 takes
    // the port after target 7's.
    trv::tcp_probe_ports(s.t()).next = 39999;
    std::vector<unsigned> ports;
    for (int n : {7, 9, 7}) {
        s.second();
        trv::probe_target(s.t(), n);
        for (const Bytes &f : s.sent(s.peer1)) ports.push_back(at16(f, 34));
    }
    EXPECT_EQ(ports, (std::vector<unsigned>{39999, 40000, 30000}));

    s.g().tcpopen_interval = 0;
    s.g().agent_interval = 1;
    s.d.run("set hcportoffset 65535");
    s.second();
    trv::probe_target(s.t(), 7);
    auto frames = s.sent(s.peer1);
    ASSERT_EQ(frames.size(), 1u);
    // Offset 65535 plus target 7 is 65542; modulo 65536 that gives source port 6.
    EXPECT_EQ(at16(frames[0], 34), 6u); // 65535 + 7, modulo 65536
}

TEST(Probe, GatewayPingAndArp) {
    Site s;
    trv::GATEWAY &gw = s.t().cfg.gateway;
    trv::GATEWAYHEALTH &h = s.t().gateway;
    // With eth2 added to the network, gateway ARP requests go out on both slots, while echoes
    // still follow the MAC learned on eth1.
    s.t().cfg.networks[1].interfaces[s.eth2] = 1; // ARP goes to every interface of the network
    // A ping interval of 2 and an ARP interval of 3 give echoes in seconds 2, 4 and 6 and ARP
    // requests in seconds 3 and 6.
    gw.ping_interval = 2, h.ping_seq = 5;
    gw.arp_interval = 3, gw.arp_timeout = 9;
    std::string kinds;
    std::vector<Bytes> frames;
    for (int i = 0; i < 6; ++i) {
        s.second();
        trv::probe_gateway(s.t());
        for (int peer : {s.peer1, s.peer2})
            for (const Bytes &f : s.sent(peer)) {
                kinds += std::string(peer == s.peer1 ? " eth1:" : " eth2:") + Site::kind(f);
                frames.push_back(f);
            }
    }
    EXPECT_EQ(kinds, " eth1:echo eth1:arp eth2:arp eth1:echo eth1:echo eth1:arp eth2:arp");
    const Bytes &echo = frames[0];
    ASSERT_EQ(echo.size(), 98u);
    EXPECT_EQ(slice(echo, 0, 12), hex("0200000000fe 06000a000001"));
    EXPECT_EQ(slice(echo, 26, 8), hex("0a000001 0a0000fe"));
    // The gateway's echoes carry identifier 9999 instead of a target number.
    EXPECT_EQ(at16(echo, 38), 9999u);
    EXPECT_EQ(at16(echo, 40), 5u);
    EXPECT_EQ(bad_checksums(echo), "");
    // Three echoes from sequence 5 leave 8.
    EXPECT_EQ(h.ping_seq, 8);
    EXPECT_EQ(frames[1], hex("ffffffffffff 06000a000001 0806 0001 0800 06 04 0001"
                             " 06000a000001 0a000001 000000000000 0a0000fe"));

    // Unresolved, the gateway gets its ARP requests but no ping; outside
    // every network, neither; inactive, nothing counts.
    trv::ah_lookup(s.t().arp, gw.ipaddr)->ethaddr = trv::ETHADDR{};
    gw.ping_interval = gw.arp_interval = 1;
    // Without this reset, the due seconds computed under the old intervals would still apply.
    h.ping.next_due = h.arp.next_due = 0; // as configuring them again does
    s.second();
    trv::probe_gateway(s.t());
    EXPECT_EQ(s.sent_kinds(), "eth1:arp eth2:arp");
    EXPECT_EQ(h.ping_seq, 8);
    // An address outside network 1 gets neither ARP nor ping.
    gw.ipaddr = ip4("192.0.2.1");
    s.second();
    trv::probe_gateway(s.t());
    EXPECT_EQ(s.sent_kinds(), "");
    // An inactive gateway is not counted, so neither next_due moves.
    gw.active = 0;
    gw.ping_interval = gw.arp_interval = 2;
    uint32_t ping_due = h.ping.next_due, arp_due = h.arp.next_due;
    s.second();
    trv::probe_gateway(s.t());
    EXPECT_EQ(h.ping.next_due, ping_due);
    EXPECT_EQ(h.arp.next_due, arp_due);
}

// ---- answers ----

// A segment of the target's side of a TCP-open probe: from 10.0.0.21:80 to
// the real address at port 30000, with `after` behind the 20-byte header
// (options as far as `words` covers them, payload beyond).
Bytes segment(uint8_t flags, uint32_t ack, const Bytes &after = {}, int words = 5,
              const char *src = "10.0.0.21", const char *dst = "10.0.0.1") {
    // The builder's frame is then rewritten: the data offset is set from words, and the checksum
    // is recomputed over the whole segment with the pseudo-header. This is needed because the
    // options and payload lengths passed here need not match a normal header.
    Bytes f = FrameBuilder()
                  .eth(OWN_MAC, TARGET_MAC)
                  .ip(src, dst)
                  .tcp(80, 30000, 5000, ack, flags)
                  .payload(after)
                  .build();
    // The data offset in words sits in the high nibble, so 10 means a 40-byte header.
    f[46] = uint8_t(words << 4);
    // The checksum field must be zero while the checksum is computed.
    f[50] = f[51] = 0;
    uint16_t c = trv::test::ref_checksum(
        f.data() + 34, f.size() - 34, trv::test::ref_pseudo_sum(f.data() + 14, 6, f.size() - 34));
    f[50] = uint8_t(c >> 8);
    f[51] = uint8_t(c);
    return f;
}

// Options as Linux puts them in a SYN+ACK, TSval 0x11223344.
const Bytes SYNACK_OPTIONS = hex("020405b4 0402 080a 11223344 00000064 01 030307");
// Two NOPs, then a timestamp option with the same TSval as the SYN+ACK.
const Bytes FINACK_OPTIONS = hex("0101 080a 11223344 00000065");

// The timestamp option `offset` bytes into the transport header.
Bytes timestamp_at(int offset) {
    // The offset counts from the start of the TCP header, so the zero bytes fill offset − 20 bytes
    // after a 20-byte header. With segment()'s default of 5 words, the option lies in the payload.
    Bytes b(size_t(offset - 20), 0);
    Bytes ts = hex("080a 11223344 00000064");
    b.insert(b.end(), ts.begin(), ts.end());
    return b;
}

Bytes echo_reply(uint16_t id, const char *src = "10.0.0.21", const char *dst_mac = OWN_MAC) {
    return FrameBuilder()
        .eth(dst_mac, TARGET_MAC)
        .ip(src, "10.0.0.1")
        .icmp(0, id, 3)
        .payload(56)
        .build();
}

Bytes agent(const char *payload, const char *src = "10.0.0.21", const char *dst = "10.0.0.1") {
    return FrameBuilder()
        .eth(OWN_MAC, TARGET_MAC)
        .ip(src, dst)
        .udp(4000, 30007)
        .payload(hex(payload))
        .build();
}

// The fields an answer may change, as sentinels that no answer writes.
struct Want {
    // Values that no answer writes, so a field keeps its sentinel unless an answer changed it.
    int32_t ping = 1, gw_ping = 1, agent_value = -1, agent_lastok = 1, tcpopen = 1;
    // Defaulted equality lets EXPECT_EQ compare all five fields at once.
    friend bool operator==(const Want &, const Want &) = default;
};

// Prints all five fields when a comparison fails.
std::ostream &operator<<(std::ostream &o, const Want &w) {
    return o << "{ping " << w.ping << ", gw_ping " << w.gw_ping << ", agent " << w.agent_value
             << "/" << w.agent_lastok << ", tcpopen " << w.tcpopen << "}";
}

// Written before each frame, so that record() shows only what that frame changed.
void set_sentinels(Site &s) {
    Want w;
    trv::TARGETHEALTH &h = s.t().checks[7];
    h.ping.last_ok = w.ping;
    s.t().gateway.ping.last_ok = w.gw_ping;
    s.t().trun[7].agent_value = w.agent_value;
    h.agent.last_ok = w.agent_lastok;
    h.tcpopen.last_ok = w.tcpopen;
}

Want record(Site &s) {
    const trv::TARGETHEALTH &h = s.t().checks[7];
    return {h.ping.last_ok, s.t().gateway.ping.last_ok, s.t().trun[7].agent_value, h.agent.last_ok,
            h.tcpopen.last_ok};
}

// Signed to match the last_ok fields in the designated initialisers below.
constexpr int32_t now = NOW;

TEST(HealthAnswer, WhichFramesAreAnswersAndWhatTheyChange) {
    struct Case {
        const char *what;
        Bytes frame;
        // What health_answer returns: true when it takes the frame as a health answer, even when
        // it changes nothing, as with agent answers for other targets.
        bool finished;
        Want want = {};
        const char *sent = "";
        void (*change)(Site &) = nullptr;
        bool on_eth2 = false;
    };
    // Zero bytes after the frame, as Ethernet padding adds them; padded answers are still read.
    auto pad = [](Bytes f, size_t n) {
        f.resize(n, 0);
        return f;
    };
    // In the TCP-open cases, an ACK and a FIN+ACK go back only when a timestamp option is found.
    // It is found within the options (words up to 10) and also in the bytes after a plain 20-byte
    // header, up to the option at offset 82 but not 83. A segment without ACK records 0 as the
    // TCP-open result.
    const Case cases[] = {
        // echo replies
        {"ping answer", echo_reply(7), true, {.ping = now}},
        {"ping answer on an interface outside the network",
         echo_reply(7),
         true,
         {},
         "",
         nullptr,
         true},
        {"ping answer without ping check",
         echo_reply(7),
         true,
         {},
         "",
         [](Site &s) { s.g().ping_interval = 0; }},
        {"identifier of a target at another address", echo_reply(7, "10.0.0.22"), false},
        {"identifier of no target", echo_reply(1025), false},
        {"identifier 0", echo_reply(0), false},
        {"target without address", echo_reply(30, "0.0.0.0"), false},
        {"gateway answer", echo_reply(9999, "10.0.0.254"), true, {.gw_ping = now}},
        {"gateway answer without ping check",
         echo_reply(9999, "10.0.0.254"),
         true,
         {},
         "",
         [](Site &s) { s.t().cfg.gateway.ping_interval = 0; }},
        {"gateway identifier from elsewhere", echo_reply(9999), false},
        {"echo request",
         FrameBuilder().eth(OWN_MAC, TARGET_MAC).ip("10.0.0.21", "10.0.0.1").icmp(8, 7, 3).build(),
         false},
        {"not to an own MAC", echo_reply(7, "10.0.0.21", "02:00:00:00:00:01"), false},
        {"to the outbound NAT address",
         echo_reply(7),
         false,
         {},
         "",
         [](Site &s) {
             // The outbound NAT address equals the real address, so an echo reply to it is not
             // taken as an answer.
             s.t().cfg.nat_outside_network = 1;
             s.t().cfg.nat_outside_virt = ip4("10.0.0.1");
         }},
        {"NAT elsewhere",
         echo_reply(7),
         true,
         {.ping = now},
         "",
         [](Site &s) {
             // A NAT address other than the real address does not affect answers to the real one.
             s.t().cfg.nat_outside_network = 1;
             s.t().cfg.nat_outside_virt = ip4("10.0.0.2");
         }},
        {"fragment after the first",
         FrameBuilder()
             .eth(OWN_MAC, TARGET_MAC)
             .ip("10.0.0.21", "10.0.0.1")
             .fragment(10, false)
             .protocol(1)
             .payload(hex("0000 0000 0007 0003"))
             .build(),
         false},
        {"not IPv4",
         [] {
             Bytes f = echo_reply(7);
             // Changes the EtherType low byte so that the frame is no longer IPv4.
             f[13] = 0xdd;
             return f;
         }(),
         false},
        {"padded", pad(echo_reply(7), 200), true, {.ping = now}},

        // agent answers
        {"agent value", agent("0007 0000002a"), true, {.agent_value = 42, .agent_lastok = now}},
        {"agent padded to the Ethernet minimum",
         pad(agent("0007 0000002a"), 60),
         true,
         {.agent_value = 42, .agent_lastok = now}},
        {"agent reports down", agent("0007 00000000"), true, {.agent_value = 0, .agent_lastok = 0}},
        {"agent value negative",
         agent("0007 fffffffb"),
         true,
         {.agent_value = -5, .agent_lastok = now}},
        {"agent answer for another target", agent("0008 0000002a"), true},
        {"agent answer from another target's address", agent("0007 0000002a", "10.0.0.22"), true},
        {"agent answer for no target", agent("0401 0000002a"), true},
        {"agent answer on an interface outside the network",
         agent("0007 0000002a"),
         true,
         {},
         "",
         nullptr,
         true},
        {"agent answer without agent check",
         agent("0007 0000002a"),
         true,
         {},
         "",
         [](Site &s) { s.g().agent_interval = 0; }},
        {"agent answer too short", agent("0007 00002a"), true},
        {"agent answer too long", agent("0007 0000002a 00"), true},
        {"UDP to another address", agent("0007 0000002a", "10.0.0.21", "10.0.0.2"), false},
        {"UDP from outside the networks", agent("0007 0000002a", "192.0.2.7"), false},

        // TCP-open answers
        {"SYN+ACK",
         segment(0x12, 7u << 16 | 1, SYNACK_OPTIONS, 10),
         true,
         {.tcpopen = now},
         "eth1:ack eth1:finack"},
        {"SYN+ACK with ECN",
         segment(0x52, 7u << 16 | 1, SYNACK_OPTIONS, 10),
         true,
         {.tcpopen = now},
         "eth1:ack eth1:finack"},
        {"SYN+ACK without timestamps",
         segment(0x12, 7u << 16 | 1, hex("020405b4"), 6),
         true,
         {.tcpopen = now}},
        {"SYN+ACK on an interface outside the network",
         segment(0x12, 7u << 16 | 1, SYNACK_OPTIONS, 10),
         false,
         {},
         "",
         nullptr,
         true},
        {"SYN+ACK without TCP-open check",
         segment(0x12, 7u << 16 | 1, SYNACK_OPTIONS, 10),
         false,
         {},
         "",
         [](Site &s) { s.g().tcpopen_interval = 0; }},
        {"SYN+ACK from another address",
         segment(0x12, 7u << 16 | 1, SYNACK_OPTIONS, 10, "10.0.0.22"), false},
        {"SYN+ACK to another address",
         segment(0x12, 7u << 16 | 1, SYNACK_OPTIONS, 10, "10.0.0.21", "10.0.0.2"), false},
        {"acknowledgement of no target", segment(0x12, 1025u << 16 | 1, SYNACK_OPTIONS, 10), false},
        {"acknowledgement of target 0", segment(0x12, 1, SYNACK_OPTIONS, 10), false},
        {"FIN+ACK", segment(0x11, 7u << 16 | 2, FINACK_OPTIONS, 8), true, {}, "eth1:ack"},
        {"RST+ACK", segment(0x14, 7u << 16 | 1), true},
        {"RST", segment(0x04, 7u << 16 | 1), true},
        {"ACK", segment(0x10, 7u << 16 | 2, FINACK_OPTIONS, 8), true},
        {"no ACK", segment(0x02, 7u << 16), true, {.tcpopen = 0}},
        {"timestamp at offset 82",
         segment(0x12, 7u << 16 | 1, timestamp_at(82)),
         true,
         {.tcpopen = now},
         "eth1:ack eth1:finack"},
        {"timestamp at offset 83",
         segment(0x12, 7u << 16 | 1, timestamp_at(83)),
         true,
         {.tcpopen = now}},
        {"timestamp cut by the segment end",
         [] {
             // 15 bytes of options cut the timestamp short: the check is still recorded, but no
             // reply is sent.
             Bytes opts = SYNACK_OPTIONS;
             opts.resize(15);
             return segment(0x12, 7u << 16 | 1, opts);
         }(),
         true,
         {.tcpopen = now}},
        {"timestamp in the Ethernet padding",
         [] {
             // Bytes appended after build() lie beyond the segment its headers describe, so this
             // timestamp is not used.
             Bytes f = segment(0x12, 7u << 16 | 1);
             Bytes ts = hex("0000 080a 11223344 00000064");
             f.insert(f.end(), ts.begin(), ts.end());
             return f;
         }(),
         true,
         {.tcpopen = now}},
    };
    // A fresh Site per case. The change is applied before the sentinels are written, so record()
    // sees only what the answer did.
    for (const auto &c : cases) {
        Site s;
        if (c.change) c.change(s);
        set_sentinels(s);
        EXPECT_EQ(trv::health_answer(s.t(), c.frame.data(), int(c.frame.size()),
                                     c.on_eth2 ? s.eth2 : s.eth1),
                  c.finished)
            << c.what;
        EXPECT_EQ(record(s), c.want) << c.what;
        EXPECT_EQ(s.sent_kinds(), c.sent) << c.what;
    }
}

TEST(HealthAnswer, TcpOpenAnswersCompleteAndCloseTheConnection) {
    Site s;
    // Starts the IP identification at 65535 to show it wraps to 0 on the next frame.
    s.t().tcp_ip_id = 65535;
    Bytes synack = segment(0x12, 7u << 16 | 1, SYNACK_OPTIONS, 10);
    ASSERT_TRUE(trv::health_answer(s.t(), synack.data(), int(synack.size()), s.eth1));
    // The second between the SYN+ACK and the FIN+ACK is what moves the last frame's TSval to NOW +
    // 1.
    s.second();
    Bytes finack = segment(0x11, 7u << 16 | 2, FINACK_OPTIONS, 8);
    ASSERT_TRUE(trv::health_answer(s.t(), finack.data(), int(finack.size()), s.eth1));
    auto frames = s.sent(s.peer1);
    ASSERT_EQ(frames.size(), 3u);
    struct Expect {
        // The first two replies use sequence 7 × 65536 + 1, and the ACK sent after the FIN uses +
        // 2. TSecr echoes the target's TSval of 0x11223344.
        unsigned flags, seq, tsval, tsecr;
    } expect[] = {{0x10, 7u << 16 | 1, NOW, 0x11223344},
                  {0x11, 7u << 16 | 1, NOW, 0x11223344},
                  {0x10, 7u << 16 | 2, NOW + 1, 0x11223344}};
    unsigned id = 65535;
    for (size_t i = 0; i < 3; ++i) {
        const Bytes &f = frames[i];
        SCOPED_TRACE(i);
        // 66 bytes: a 32-byte TCP header (data offset 8 words, 0x80) holding NOP, NOP and a
        // timestamp option.
        ASSERT_EQ(f.size(), 66u);
        expect_to_target(f, 6, "answer");
        EXPECT_EQ(at16(f, 18), id);
        id = (id + 1) & 0xffff;
        EXPECT_EQ(at16(f, 34), 30000u); // the port the segment was addressed to
        EXPECT_EQ(at16(f, 36), 80u);    // the target's tcpopen port
        EXPECT_EQ(at32(f, 38), expect[i].seq);
        // Both answers carry sequence 5000 from segment(), so each reply acknowledges 5001.
        EXPECT_EQ(at32(f, 42), 5001u); // the segment's sequence number + 1
        EXPECT_EQ(f[46], 0x80);
        EXPECT_EQ(f[47], expect[i].flags);
        EXPECT_EQ(slice(f, 54, 4), hex("0101 080a"));
        EXPECT_EQ(at32(f, 58), expect[i].tsval);
        EXPECT_EQ(at32(f, 62), expect[i].tsecr);
    }
    EXPECT_TRUE(s.sent(s.peer2).empty());
}

// Every answer cut short at any length is no answer, never read past its
// end (the copy is exactly as long as the length given), and changes
// nothing.
TEST(HealthAnswer, TruncatedAnswersAreNoAnswers) {
    // Each frame is fed at every length from 0 to one short of its size, then whole. One Site
    // serves them all, so the sends at the end are the replies to the full SYN+ACK (ACK, FIN+ACK)
    // and the full FIN+ACK (ACK); the segment without ACK adds nothing.
    const Bytes frames[] = {
        echo_reply(7),
        echo_reply(9999, "10.0.0.254"),
        agent("0007 0000002a"),
        segment(0x12, 7u << 16 | 1, SYNACK_OPTIONS, 10),
        segment(0x11, 7u << 16 | 2, FINACK_OPTIONS, 8),
        segment(0x02, 7u << 16),
    };
    Site s;
    for (const Bytes &full : frames) {
        for (size_t n = 0; n < full.size(); ++n) {
            set_sentinels(s);
            // A copy exactly n bytes long, so that any read past the given length reaches outside
            // the vector.
            std::vector<unsigned char> cut(full.begin(), full.begin() + long(n));
            EXPECT_FALSE(trv::health_answer(s.t(), cut.data(), int(n), s.eth1)) << n;
            EXPECT_EQ(record(s), Want{}) << n;
        }
        EXPECT_TRUE(trv::health_answer(s.t(), full.data(), int(full.size()), s.eth1));
    }
    EXPECT_EQ(s.sent_kinds(), "eth1:ack eth1:finack eth1:ack");
}

} // namespace

namespace {

// An IP-in-IP target on another subnet, behind the router 10.0.0.254: its
// probes go to the router's MAC, its answers come from there, and the
// router's ARP entry stands for its own in the verdict.
TEST(Probe, IpipTargetBeyondARouter) {
    // Target 9 sits on no configured network; its only way out is the route through 10.0.0.254.
    Site s;
    trv::TARGET &far = s.t().cfg.targets[9];
    far.ipaddr = ip4("192.0.2.10");
    far.registered = far.enabled = far.ipip = 1;
    far.ping_interval = 1, far.ping_timeout = 10, s.t().checks[9].ping_seq = 1;
    far.agent_interval = 1, far.agent_timeout = 10, far.agent_port = 4000;
    s.t().cfg.routes[0] = {ip4("255.255.255.0"), ip4("192.0.2.0"), ip4("10.0.0.254")};
    s.t().cfg.nroutes = 1;

    s.second();
    trv::probe_target(s.t(), 9);
    auto out = s.sent(s.peer1);
    // One echo and one agent datagram, both addressed to the router's MAC and carrying the far
    // target's own IP address.
    ASSERT_EQ(out.size(), 2u);
    for (const Bytes &f : out) {
        EXPECT_EQ(slice(f, 0, 12), hex("0200000000fe 06000a000001"));
        EXPECT_EQ(slice(f, 26, 8), hex("0a000001 c000020a"));
    }

    // Makes a frame look as if it came through the router by writing GATEWAY_MAC as its source
    // MAC.
    auto from_far = [](Bytes f) {
        std::copy_n(mac(GATEWAY_MAC).b, 6, f.begin() + 6);
        return f;
    };
    Bytes echo = from_far(echo_reply(9, "192.0.2.10"));
    EXPECT_TRUE(trv::health_answer(s.t(), echo.data(), int(echo.size()), s.eth1));
    // NOW + 1, since second() ran before the probe.
    EXPECT_EQ(s.t().checks[9].ping.last_ok, int32_t(NOW + 1));
    Bytes answer = from_far(agent("0009 0000002a", "192.0.2.10"));
    EXPECT_TRUE(trv::health_answer(s.t(), answer.data(), int(answer.size()), s.eth1));
    EXPECT_EQ(s.t().trun[9].agent_value, 42);
    EXPECT_TRUE(trv::target_is_up(s.t(), 9));
    // the router's entry, not the target's, is what ARP says about it
    trv::ah_lookup(s.t().arp, ip4("10.0.0.254"))->seen = 0;
    EXPECT_FALSE(trv::target_is_up(s.t(), 9));
    // other datagrams from beyond the router are none of the checks' business
    Bytes stray = from_far(agent("0007 0000002a", "192.0.2.10"));
    EXPECT_FALSE(trv::health_answer(s.t(), stray.data(), int(stray.size()), s.eth1));
}

} // namespace
