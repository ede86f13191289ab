/*
 * Checks the frame code byte for byte: the ARP, ICMP echo, agent query and TCP builders against
 * hex dumps and their IP identification counter, the in-place ICMP echo reply, and the four
 * rewrites that pass a client's frame to a target and a target's answer back. Expected frames come
 * from hex strings or from FrameBuilder, which computes each checksum afresh, and bad_checksums
 * must find nothing wrong in any result. Malformed frames, and frames that are not echo requests,
 * must come back unchanged. Two seeded random tests push thousands of argument sets and frames
 * through, meeting extremes that fixed frames miss.
 */
#include "framebuilder.hpp"
#include "trv/common/byteorder.hpp"
#include "trv/engine/frames.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <functional>
#include <random>

using trv::test::bad_checksums;
using trv::test::Bytes;
using trv::test::FrameBuilder;
using trv::test::hex;
using trv::test::ip4;
using trv::test::mac;

namespace {

Bytes bytes(const unsigned char *frame, int length) {
    return Bytes(frame, frame + length);
}

const trv::ETHADDR OWN_MAC = mac("06:00:0a:00:00:01");
const trv::ETHADDR TARGET_MAC = mac("02:00:00:00:02:15");
const trv::IP4ADDR OWN = ip4("10.0.0.1");
const trv::IP4ADDR TARGET = ip4("10.0.0.21");

// The dumps are spaced by field: destination and source MAC, ethertype 0806, hardware type 1,
// protocol 0800, lengths 6 and 4, operation (1 request, 2 reply), then sender MAC and address,
// then target MAC and address.
TEST(FrameBuild, ArpFramesByteForByte) {
    struct Case {
        const char *name;
        Bytes frame;
        const char *want;
    };
    // frame_arp_request takes the address asked for before the sender's: OWN asking for TARGET
    // ends in 0a000001 000000000000 0a000015. In the gratuitous request the sender and the asked
    // address are equal, and the probe's sender is 0.0.0.0. The reply goes straight to the asker's
    // MAC, names it as the target and ends in zero bytes.
    const Case cases[] = {
        {"request resolving a target",
         bytes(trv::frame_arp_request(OWN_MAC, TARGET, OWN), trv::ARP_REQUEST_LEN),
         "ffffffffffff 06000a000001 0806 0001 0800 06 04 0001"
         " 06000a000001 0a000001 000000000000 0a000015"},
        {"gratuitous",
         bytes(trv::frame_arp_request(mac("06:00:0a:00:00:05"), ip4("10.0.0.5"), ip4("10.0.0.5")),
               trv::ARP_REQUEST_LEN),
         "ffffffffffff 06000a000005 0806 0001 0800 06 04 0001"
         " 06000a000005 0a000005 000000000000 0a000005"},
        {"address probe",
         bytes(trv::frame_arp_request(OWN_MAC, ip4("10.0.0.10"), ip4("0.0.0.0")),
               trv::ARP_REQUEST_LEN),
         "ffffffffffff 06000a000001 0806 0001 0800 06 04 0001"
         " 06000a000001 00000000 000000000000 0a00000a"},
        {"reply with trailer",
         bytes(trv::frame_arp_reply(mac("06:00:0a:00:00:0a"), ip4("10.0.0.10"),
                                    mac("02:00:00:00:01:07"), ip4("10.0.0.7")),
               trv::ARP_REPLY_LEN),
         "020000000107 06000a00000a 0806 0001 0800 06 04 0002"
         " 06000a00000a 0a00000a 020000000107 0a000007 0000000000000000000000000000"},
    };
    for (const auto &c : cases) EXPECT_EQ(c.frame, hex(c.want)) << c.name;
}

// The echo has total length 0x54 = 84 = 98 − 14, id 0015 from the last argument 21 and sequence
// 0005 from the 5 before it; from data byte 8 onward the data counts up from 08. The agent query
// sends from port 40021 (9c55) to port 3333 (0d05) with UDP length 10, the 2-byte payload 0015
// (21) and checksum 0000, which in UDP means none.
TEST(FrameBuild, IpFramesByteForByte) {
    const char *eth = "020000000215 06000a000001 0800";
    const char *addresses = "0a000001 0a000015";
    // Only the TCP builders take ip_id, by reference, and step it once per frame: the three TCP
    // frames carry 0007, 0008 and 0009, and the counter ends at 10.
    uint16_t ip_id = 7;
    struct Case {
        const char *name;
        Bytes frame;
        std::string want;
    };
    // The syn has TOS 0x10, sequence 00150000 = 21 × 65536 and a 40-byte header (0xa0) with MSS
    // 1460, SACK permitted, timestamp 1234 and a window scale of 0. The ack and fin+ack carry two
    // NOPs and timestamps 1240 and 0xdeadbeef; fin+ack's flags 0x11 for 0x10 and its
    // identification 9 for 8 each add one to a sum, so its checksums read one lower: 0080 for 0081
    // and 26a6 for 26a7.
    const Case cases[] = {
        {"icmp echo", bytes(trv::frame_icmp_echo(OWN_MAC, OWN, TARGET_MAC, TARGET, 5, 21), 98),
         std::string(eth) + "45000054 0000 4000 4001 2694" + addresses + "0800 5c03 0015 0005" +
             "62a9144236f40300 08090a0b0c0d0e0f 1011121314151617 18191a1b1c1d1e1f"
             " 2021222324252627 28292a2b2c2d2e2f 3031323334353637"},
        {"agent query",
         bytes(trv::frame_agent_query(OWN_MAC, OWN, 40021, TARGET_MAC, TARGET, 3333, 21), 44),
         std::string(eth) + "4500001e 358a 4000 4011 f12f" + addresses +
             "9c55 0d05 000a 0000 0015"},
        {"tcp syn",
         bytes(trv::frame_tcp_syn(ip_id, OWN_MAC, OWN, 30000, TARGET_MAC, TARGET, 80, 21 * 65536,
                                  1234),
               74),
         std::string(eth) + "4510003c 0007 4000 4006 2690" + addresses +
             "7530 0050 00150000 00000000 a0 02 16d0 a2ba 0000"
             " 020405b4 0402 080a 000004d2 00000000 01 030300"},
        {"tcp ack",
         bytes(trv::frame_tcp_ack(ip_id, OWN_MAC, OWN, 30000, TARGET_MAC, TARGET, 80,
                                  21 * 65536 + 1, 0x11223345, 1240, 0xdeadbeef),
               66),
         std::string(eth) + "45000034 0008 4000 4006 26a7" + addresses +
             "7530 0050 00150001 11223345 80 10 05b4 0081 0000 0101 080a 000004d8 deadbeef"},
        {"tcp fin+ack",
         bytes(trv::frame_tcp_finack(ip_id, OWN_MAC, OWN, 30000, TARGET_MAC, TARGET, 80,
                                     21 * 65536 + 1, 0x11223345, 1240, 0xdeadbeef),
               66),
         std::string(eth) + "45000034 0009 4000 4006 26a6" + addresses +
             "7530 0050 00150001 11223345 80 11 05b4 0080 0000 0101 080a 000004d8 deadbeef"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.frame, hex(c.want.c_str())) << c.name;
        EXPECT_EQ(bad_checksums(c.frame), "") << c.name;
    }
    EXPECT_EQ(ip_id, 10);
}

// The identification lies at frame offset 18, 14 Ethernet bytes plus 4 into the IP header; from
// 65534 the three segments take 65534, 65535 and 0, and the counter ends at 1.
TEST(FrameBuild, TcpSegmentsTakeConsecutiveIdentificationsAndWrap) {
    uint16_t ip_id = 65534;
    auto id_of = [](const unsigned char *f) { return trv::get16(f + 18); };
    EXPECT_EQ(id_of(trv::frame_tcp_syn(ip_id, OWN_MAC, OWN, 1, TARGET_MAC, TARGET, 2, 3, 4)),
              65534);
    EXPECT_EQ(id_of(trv::frame_tcp_ack(ip_id, OWN_MAC, OWN, 1, TARGET_MAC, TARGET, 2, 3, 4, 5, 6)),
              65535);
    EXPECT_EQ(
        id_of(trv::frame_tcp_finack(ip_id, OWN_MAC, OWN, 1, TARGET_MAC, TARGET, 2, 3, 4, 5, 6)), 0);
    EXPECT_EQ(ip_id, 1);
}

// The builders sum a template once and add the patched fields per frame;
// every value of every field must still give checksums that verify.
TEST(FrameBuild, ChecksumsVerifyForAnyArguments) {
    std::mt19937 rng(7);
    // Seven draws in eight give an ordinary value and the eighth gives all ones or zero, so the
    // sums meet the extremes of one's-complement arithmetic.
    auto any_ip = [&] {
        uint32_t v = rng();
        trv::IP4ADDR a;
        trv::put32(a.b, rng() % 8 ? v : (v & 1 ? 0xffffffffu : 0u));
        return a;
    };
    // The same mix for 16 and 32 bits; uint16_t keeps the low 16 bits of a draw.
    auto any16 = [&] { return uint16_t(rng() % 8 ? rng() : (rng() & 1 ? 0xffff : 0)); };
    auto any32 = [&] { return uint32_t(rng() % 8 ? rng() : (rng() & 1 ? 0xffffffffu : 0u)); };
    uint16_t ip_id = 0;
    // Each round takes a fresh identification, with 0xffff among the extremes, so the step past
    // 65535 happens inside some rounds; ASSERT stops at the first bad frame, and seed 7 replays it
    // by its round number.
    for (int round = 0; round < 2000; ++round) {
        trv::IP4ADDR s = any_ip(), d = any_ip();
        uint16_t sp = any16(), dp = any16();
        const char *bad = "";
        std::string got;
        ip_id = any16();
        got = bad_checksums(bytes(trv::frame_icmp_echo(OWN_MAC, s, TARGET_MAC, d, any16(), any16()),
                                  trv::ICMP_ECHO_LEN));
        ASSERT_EQ(got, bad) << "echo, round " << round;
        got =
            bad_checksums(bytes(trv::frame_agent_query(OWN_MAC, s, sp, TARGET_MAC, d, dp, any16()),
                                trv::AGENT_QUERY_LEN));
        ASSERT_EQ(got, bad) << "agent, round " << round;
        got = bad_checksums(
            bytes(trv::frame_tcp_syn(ip_id, OWN_MAC, s, sp, TARGET_MAC, d, dp, any32(), any32()),
                  trv::TCP_SYN_LEN));
        ASSERT_EQ(got, bad) << "syn, round " << round;
        got = bad_checksums(bytes(trv::frame_tcp_ack(ip_id, OWN_MAC, s, sp, TARGET_MAC, d, dp,
                                                     any32(), any32(), any32(), any32()),
                                  trv::TCP_ACK_LEN));
        ASSERT_EQ(got, bad) << "ack, round " << round;
        got = bad_checksums(bytes(trv::frame_tcp_finack(ip_id, OWN_MAC, s, sp, TARGET_MAC, d, dp,
                                                        any32(), any32(), any32(), any32()),
                                  trv::TCP_ACK_LEN));
        ASSERT_EQ(got, bad) << "finack, round " << round;
    }
}

// The request reaches the virtual server's MAC from the peer's; the reply must travel the other
// way.
const char *const PEER_MAC = "02:00:00:00:01:07";
const char *const VIP_MAC = "06:00:0a:00:00:0a";

TEST(FrameIcmpReply, ChangesOnlyAddressesTypeAndChecksums) {
    struct Case {
        const char *name;
        FrameBuilder body; // all but the addresses and the ICMP header
        uint16_t id, seq;
    };
    // 958 payload bytes make a 1000-byte frame (14 + 20 + 8 + 958); a payload of 57 leaves a lone
    // last byte for the sum; options shift the ICMP header; the padding to 60 must stay as it is;
    // ids of 0xffff stretch the arithmetic.
    const Case cases[] = {
        {"1000 bytes", FrameBuilder().ttl(57).payload(1000 - 42), 0x4d2, 17},
        {"odd length", FrameBuilder().payload(57), 1, 2},
        {"ip options", FrameBuilder().ip_options(3).payload(8), 9, 9},
        {"ethernet padding", FrameBuilder().payload(4).pad_to(60), 3, 4},
        {"no data", FrameBuilder(), 0xffff, 0xffff},
    };
    // The request and the expected reply share the body; the reply swaps MACs and addresses and
    // sets type 0, keeping id and sequence, with fresh checksums, so equal frames show that
    // nothing else moved.
    for (const auto &c : cases) {
        Bytes f = FrameBuilder(c.body)
                      .eth(VIP_MAC, PEER_MAC)
                      .ip("10.1.0.7", "10.0.0.10")
                      .icmp(8, c.id, c.seq)
                      .build();
        Bytes want = FrameBuilder(c.body)
                         .eth(PEER_MAC, VIP_MAC)
                         .ip("10.0.0.10", "10.1.0.7")
                         .icmp(0, c.id, c.seq)
                         .build();
        ASSERT_TRUE(trv::frame_icmp_reply(f.data(), int(f.size()))) << c.name;
        EXPECT_EQ(f, want) << c.name;
        EXPECT_EQ(bad_checksums(f), "") << c.name;
    }
}

// A refusal must leave no partial write: each frame is compared with its untouched copy.
TEST(FrameIcmpReply, RefusesWhatIsNotAWholeEchoRequest) {
    auto request = [] { return FrameBuilder().eth(VIP_MAC, PEER_MAC).ip("10.1.0.7", "10.0.0.10"); };
    auto cut = [](Bytes f, size_t n) {
        f.resize(n);
        return f;
    };
    auto patched = [](Bytes f, size_t at, unsigned char v) {
        f[at] = v;
        return f;
    };
    struct Case {
        const char *name;
        Bytes frame;
    };
    // A cut at 37 leaves 3 ICMP header bytes, and a cut at 30 leaves 16 IP header bytes; four
    // option words make a 36-byte header, which ends past a 40-byte frame. Fragments are refused,
    // even the first one with offset 0. Byte 14 set to 0x44 means header length 4, and 0x65 means
    // version 6; byte 17 set to 16 gives a total length of 16, below 20, because the high byte is
    // already 0.
    const Case cases[] = {
        {"echo reply", request().icmp(0, 1, 1).payload(8).build()},
        {"tcp", request().tcp(1, 2).build()},
        {"arp", bytes(trv::frame_arp_request(OWN_MAC, TARGET, OWN), trv::ARP_REQUEST_LEN)},
        {"icmp header cut", cut(request().icmp(8, 1, 1).build(), 14 + 20 + 3)},
        {"ip header cut", cut(request().icmp(8, 1, 1).build(), 30)},
        {"options beyond the frame", cut(request().ip_options(4).icmp(8, 1, 1).build(), 40)},
        {"first fragment", request().fragment(0, true).icmp(8, 1, 1).payload(64).build()},
        {"later fragment", request().fragment(8, false).icmp(8, 1, 1).payload(64).build()},
        {"ihl 4", patched(request().icmp(8, 1, 1).build(), 14, 0x44)},
        {"version 6", patched(request().icmp(8, 1, 1).build(), 14, 0x65)},
        {"total length below header", patched(request().icmp(8, 1, 1).build(), 17, 16)},
    };
    for (const auto &c : cases) {
        Bytes f = c.frame;
        EXPECT_FALSE(trv::frame_icmp_reply(f.data(), int(f.size()))) << c.name;
        EXPECT_EQ(f, c.frame) << c.name;
    }
}

// A client 10.1.0.7 talks to the virtual server 10.0.0.10, served by the
// target 10.2.0.21 whose network answers with the MAC 06:00:0a:02:00:01.
const char *const CLIENT = "10.1.0.7";
const char *const VIP = "10.0.0.10";
const char *const TGT = "10.2.0.21";
const char *const TGT_MAC = "02:00:00:00:02:15";
const char *const NET_MAC = "06:00:0a:02:00:01";
const trv::ETHADDR peer_mac = mac(PEER_MAC), vip_mac = mac(VIP_MAC), tgt_mac = mac(TGT_MAC),
                   net_mac = mac(NET_MAC);

FrameBuilder toward(const char *dst_mac, const char *src_mac, const char *dst) {
    return FrameBuilder().eth(dst_mac, src_mac).ip(CLIENT, dst);
}
FrameBuilder back(const char *dst_mac, const char *src_mac, const char *src) {
    return FrameBuilder().eth(dst_mac, src_mac).ip(src, CLIENT);
}

using Rewrite = std::function<bool(Bytes &)>;

// Rewrites toward TGT; a null target_mac stands for no ARP entry, and a null src_mac stands for a
// network without an own address, as the cases name them.
Rewrite to_target(bool dsr, const trv::ETHADDR *target_mac, const trv::ETHADDR *src_mac) {
    return [=](Bytes &f) {
        return trv::rewrite_to_target(f.data(), int(f.size()), ip4(TGT), dsr, target_mac, src_mac);
    };
}
// The port is given in host order and converted here; the MACs are fixed to the target's and the
// network's.
Rewrite to_target_port(uint16_t port, bool dsr) {
    return [=](Bytes &f) {
        return trv::rewrite_to_target_port(f.data(), int(f.size()), ip4(TGT), htons(port), dsr,
                                           &tgt_mac, &net_mac);
    };
}
// Rewrites the source to VIP; with own_mac null, the case below keeps both TGT_MAC and the TGT
// address and changes only the destination MAC.
Rewrite from_target(const trv::ETHADDR *own_mac, const trv::ETHADDR *dst_mac) {
    return [=](Bytes &f) {
        return trv::rewrite_from_target(f.data(), int(f.size()), ip4(VIP), own_mac, dst_mac);
    };
}
Rewrite from_target_port(uint16_t port, const trv::ETHADDR *dst_mac = &peer_mac) {
    return [=](Bytes &f) {
        return trv::rewrite_from_target_port(f.data(), int(f.size()), ip4(VIP), htons(port),
                                             &vip_mac, dst_mac);
    };
}

// Every expected frame is built afresh with its checksums computed from
// scratch, so equal bytes mean correct checksums.
TEST(FrameRewrite, ChangesExactlyTheNamedFields) {
    struct Case {
        const char *name;
        Rewrite rewrite;
        Bytes in;
        // A false result need not mean untouched: without a next hop, the source MAC, the address
        // and (for the port rewrite) the port already belong to VIP, and only the destination MAC
        // stays NET_MAC; of the false cases, only the one without an ARP entry keeps its frame.
        bool result;
        Bytes want;
    };
    // Toward the target, the destination becomes TGT under TGT_MAC and NET_MAC. With dsr only the
    // MACs change and VIP stays, though the port rewrite still changes the port. An echo's
    // identifier is rewritten like a port (80 to 8080), while other ICMP keeps it. UDP without a
    // checksum keeps 0, and a later fragment has no transport header to adjust.
    const Case cases[] = {
        {"to target: tcp, odd payload", to_target(false, &tgt_mac, &net_mac),
         toward(VIP_MAC, PEER_MAC, VIP).tcp(40000, 80).payload(33).build(), true,
         toward(TGT_MAC, NET_MAC, TGT).tcp(40000, 80).payload(33).build()},
        {"to target: udp", to_target(false, &tgt_mac, &net_mac),
         toward(VIP_MAC, PEER_MAC, VIP).udp(5353, 53).payload(20).build(), true,
         toward(TGT_MAC, NET_MAC, TGT).udp(5353, 53).payload(20).build()},
        {"to target: udp without checksum keeps none", to_target(false, &tgt_mac, &net_mac),
         toward(VIP_MAC, PEER_MAC, VIP).udp(5353, 53).no_udp_checksum().payload(21).build(), true,
         toward(TGT_MAC, NET_MAC, TGT).udp(5353, 53).no_udp_checksum().payload(21).build()},
        {"to target: icmp checksum has no addresses", to_target(false, &tgt_mac, &net_mac),
         toward(VIP_MAC, PEER_MAC, VIP).icmp(8, 1, 1).payload(56).build(), true,
         toward(TGT_MAC, NET_MAC, TGT).icmp(8, 1, 1).payload(56).build()},
        {"to target: ip options and padding", to_target(false, &tgt_mac, &net_mac),
         toward(VIP_MAC, PEER_MAC, VIP).ip_options(2).udp(1, 2).payload(3).pad_to(64).build(), true,
         toward(TGT_MAC, NET_MAC, TGT).ip_options(2).udp(1, 2).payload(3).pad_to(64).build()},
        {"to target: first fragment", to_target(false, &tgt_mac, &net_mac),
         toward(VIP_MAC, PEER_MAC, VIP).fragment(0, true).tcp(40000, 80).payload(40).build(), true,
         toward(TGT_MAC, NET_MAC, TGT).fragment(0, true).tcp(40000, 80).payload(40).build()},
        {"to target: later fragment has no transport header", to_target(false, &tgt_mac, &net_mac),
         toward(VIP_MAC, PEER_MAC, VIP).fragment(185, false).protocol(6).payload(101).build(), true,
         toward(TGT_MAC, NET_MAC, TGT).fragment(185, false).protocol(6).payload(101).build()},
        {"to target: dsr changes the MACs only", to_target(true, &tgt_mac, &net_mac),
         toward(VIP_MAC, PEER_MAC, VIP).tcp(40000, 80).payload(10).build(), true,
         toward(TGT_MAC, NET_MAC, VIP).tcp(40000, 80).payload(10).build()},
        {"to target: no ARP entry", to_target(false, nullptr, &net_mac),
         toward(VIP_MAC, PEER_MAC, VIP).tcp(40000, 80).build(), false,
         toward(VIP_MAC, PEER_MAC, VIP).tcp(40000, 80).build()},
        {"to target: network without own address keeps the source MAC",
         to_target(false, &tgt_mac, nullptr), toward(VIP_MAC, PEER_MAC, VIP).tcp(40000, 80).build(),
         true, toward(TGT_MAC, PEER_MAC, TGT).tcp(40000, 80).build()},
        {"to target port: tcp", to_target_port(8080, false),
         toward(VIP_MAC, PEER_MAC, VIP).tcp(40000, 80).payload(7).build(), true,
         toward(TGT_MAC, NET_MAC, TGT).tcp(40000, 8080).payload(7).build()},
        {"to target port: udp without checksum", to_target_port(5300, false),
         toward(VIP_MAC, PEER_MAC, VIP).udp(1024, 53).no_udp_checksum().payload(9).build(), true,
         toward(TGT_MAC, NET_MAC, TGT).udp(1024, 5300).no_udp_checksum().payload(9).build()},
        {"to target port: dsr still changes the port", to_target_port(8080, true),
         toward(VIP_MAC, PEER_MAC, VIP).tcp(40000, 80).payload(7).build(), true,
         toward(TGT_MAC, NET_MAC, VIP).tcp(40000, 8080).payload(7).build()},
        {"to target port: an echo's identifier stands for its port", to_target_port(8080, false),
         toward(VIP_MAC, PEER_MAC, VIP).icmp(8, 80, 80).build(), true,
         toward(TGT_MAC, NET_MAC, TGT).icmp(8, 8080, 80).build()},
        {"to target port: other icmp has no port", to_target_port(8080, false),
         toward(VIP_MAC, PEER_MAC, VIP).icmp(13, 80, 80).build(), true,
         toward(TGT_MAC, NET_MAC, TGT).icmp(13, 80, 80).build()},
        {"from target: tcp", from_target(&vip_mac, &peer_mac),
         back(NET_MAC, TGT_MAC, TGT).tcp(80, 40000).payload(1).build(), true,
         back(PEER_MAC, VIP_MAC, VIP).tcp(80, 40000).payload(1).build()},
        {"from target: own address without entry", from_target(nullptr, &peer_mac),
         back(NET_MAC, TGT_MAC, TGT).tcp(80, 40000).build(), true,
         back(PEER_MAC, TGT_MAC, TGT).tcp(80, 40000).build()},
        {"from target: no next hop", from_target(&vip_mac, nullptr),
         back(NET_MAC, TGT_MAC, TGT).udp(53, 5353).payload(30).build(), false,
         back(NET_MAC, VIP_MAC, VIP).udp(53, 5353).payload(30).build()},
        {"from target port: udp, odd length", from_target_port(53),
         back(NET_MAC, TGT_MAC, TGT).udp(5300, 1024).payload(77).build(), true,
         back(PEER_MAC, VIP_MAC, VIP).udp(53, 1024).payload(77).build()},
        {"from target port: no next hop", from_target_port(53, nullptr),
         back(NET_MAC, TGT_MAC, TGT).udp(5300, 1024).payload(8).build(), false,
         back(NET_MAC, VIP_MAC, VIP).udp(53, 1024).payload(8).build()},
        {"from target port: tcp with options", from_target_port(80),
         back(NET_MAC, TGT_MAC, TGT).ip_options(1).tcp(8080, 40000).payload(1459).build(), true,
         back(PEER_MAC, VIP_MAC, VIP).ip_options(1).tcp(80, 40000).payload(1459).build()},
    };
    for (const auto &c : cases) {
        Bytes f = c.in;
        EXPECT_EQ(c.rewrite(f), c.result) << c.name;
        EXPECT_EQ(f, c.want) << c.name;
        EXPECT_EQ(bad_checksums(f), "") << c.name;
    }
}

// RFC 768: a computed UDP checksum of 0 goes out as 0xFFFF, since 0 means none.
TEST(FrameRewrite, UdpChecksumThatAdjustsToZeroIsSentAsAllOnes) {
    // A UDP datagram from 5353 to 53 whose 2-byte payload is word; with no IP options, its
    // checksum lies at 14 + 20 + 6 = 40.
    auto frame = [](const char *dst, uint16_t word) {
        return toward(VIP_MAC, PEER_MAC, dst)
            .udp(5353, 53)
            .payload(Bytes{uint8_t(word >> 8), uint8_t(word)})
            .build();
    };
    // The payload word that makes the rewritten datagram sum to 0xFFFF.
    Bytes probe = frame(TGT, 0);
    // The probe's checksum c is the complement of its sum S with a zero word; carrying c as the
    // word makes the sum S + c = 0xFFFF, so once f is readdressed to TGT the computed checksum is
    // 0, which must go out as 0xFFFF.
    uint16_t word = trv::get16(probe.data() + 40);
    Bytes f = frame(VIP, word);
    // Toward VIP the same word gives some other checksum, so the 0xFFFF afterwards comes from the
    // rewrite.
    ASSERT_NE(trv::get16(f.data() + 40), 0xffff);
    ASSERT_TRUE(to_target(false, &tgt_mac, &vip_mac)(f));
    EXPECT_EQ(trv::get16(f.data() + 40), 0xffff);
    EXPECT_EQ(bad_checksums(f), "");
}

TEST(FrameRewrite, MalformedFramesAreLeftUntouched) {
    auto tcp = [] { return toward(VIP_MAC, PEER_MAC, VIP).tcp(40000, 80).payload(10).build(); };
    auto cut = [](Bytes f, size_t n) {
        f.resize(n);
        return f;
    };
    auto patched = [](Bytes f, size_t at, unsigned char v) {
        f[at] = v;
        return f;
    };
    struct Case {
        const char *name;
        Bytes frame;
    };
    // Ten option words make a 60-byte header, which ends past 38 bytes; 51 bytes leave 17 of the
    // 20 TCP header bytes; a total of 32 keeps only 12 TCP bytes inside the datagram, though the
    // frame holds more; 41 bytes leave 7 of the 8 UDP bytes.
    const Case cases[] = {
        {"arp", bytes(trv::frame_arp_request(OWN_MAC, TARGET, OWN), trv::ARP_REQUEST_LEN)},
        {"ip header cut", cut(tcp(), 30)},
        {"options beyond the frame",
         cut(toward(VIP_MAC, PEER_MAC, VIP).ip_options(10).tcp(1, 2).build(), 14 + 24)},
        {"ihl 4", patched(tcp(), 14, 0x44)},
        {"version 6", patched(tcp(), 14, 0x65)},
        {"total length below header", patched(patched(tcp(), 16, 0), 17, 19)},
        {"tcp header cut", cut(tcp(), 14 + 20 + 17)},
        {"tcp header beyond total length", patched(patched(tcp(), 16, 0), 17, 20 + 12)},
        {"udp header cut", cut(toward(VIP_MAC, PEER_MAC, VIP).udp(1, 2).build(), 14 + 20 + 7)},
    };
    // Every case goes through all four rewrites, the port one with dsr, and each must return false
    // and change no byte.
    const Rewrite rewrites[] = {to_target(false, &tgt_mac, &net_mac), to_target_port(81, true),
                                from_target(&vip_mac, &peer_mac), from_target_port(81)};
    for (const auto &c : cases)
        for (const auto &rewrite : rewrites) {
            Bytes f = c.frame;
            EXPECT_FALSE(rewrite(f)) << c.name;
            EXPECT_EQ(f, c.frame) << c.name;
        }
}

// Random frames through random rewrites: checksums recomputed from scratch
// over the result must verify, and a UDP datagram without checksum keeps none.
TEST(FrameRewrite, ChecksumsVerifyAfterAnyRewrite) {
    std::mt19937 rng(1624);
    auto any_ip = [&] {
        trv::IP4ADDR a;
        trv::put32(a.b, uint32_t(rng()));
        return a;
    };
    for (int round = 0; round < 3000; ++round) {
        FrameBuilder b = FrameBuilder().ip(any_ip(), any_ip()).ip_options(int(rng() % 11));
        uint16_t sp = uint16_t(rng()), dp = uint16_t(rng());
        // Kinds: TCP with random sequence and acknowledgement, UDP, UDP without checksum, and an
        // echo whose id and sequence take sp and dp; options run from 0 to 10 words and payload
        // from 0 to 299 bytes, with half the frames padded to 60.
        int kind = int(rng() % 4);
        if (kind == 0) b.tcp(sp, dp, rng(), rng());
        if (kind == 1) b.udp(sp, dp);
        if (kind == 2) b.udp(sp, dp).no_udp_checksum();
        if (kind == 3) b.icmp(8, sp, dp);
        Bytes f = b.payload(int(rng() % 300)).pad_to(rng() % 2 ? 60 : 0).build();
        size_t length = f.size();

        trv::IP4ADDR ip = any_ip();
        trv::be16 port = uint16_t(rng());
        bool dsr = rng() % 4 == 0;
        // The return value is not checked: whatever each call does, the frame must keep its length
        // and its checksums must verify.
        switch (rng() % 4) {
        case 0:
            trv::rewrite_to_target(f.data(), int(length), ip, dsr, &tgt_mac, &net_mac);
            break;
        case 1:
            trv::rewrite_to_target_port(f.data(), int(length), ip, port, dsr, &tgt_mac, &net_mac);
            break;
        case 2:
            trv::rewrite_from_target(f.data(), int(length), ip, &vip_mac, &peer_mac);
            break;
        default:
            trv::rewrite_from_target_port(f.data(), int(length), ip, port, &vip_mac, &peer_mac);
        }
        ASSERT_EQ(f.size(), length);
        ASSERT_EQ(bad_checksums(f), "") << "round " << round << " kind " << kind;
        if (kind == 2) {
            // The UDP header starts at 14 plus four times the low nibble of byte 14; its checksum,
            // 6 bytes in, must still read 0.
            ASSERT_EQ(trv::get16(f.data() + 14 + (f[14] & 15) * 4 + 6), 0);
        }
    }
}

} // namespace
