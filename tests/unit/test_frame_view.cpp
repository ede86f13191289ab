// The one parse of a received frame: which headers it finds, which fields it
// reads, and that a field whose bytes are missing is never read. Each case's
// frame is cut to exactly its length, so that a read past it shows under
// the sanitizers.
#include "framebuilder.hpp"
#include "trv/engine/frame_view.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>

using trv::test::Bytes;
using trv::test::FrameBuilder;

namespace {

// Truncates the frame to length bytes, so the buffer really ends where the case says.
Bytes cut(Bytes f, size_t length) {
    f.resize(length);
    return f;
}

// Returns a copy with one byte replaced; the cases patch byte 14 (version and header length) or
// bytes 16 and 17 (total length).
Bytes with(Bytes f, size_t at, uint8_t v) {
    f[at] = v;
    return f;
}

FrameBuilder tcp() {
    return FrameBuilder().ip("198.51.100.50", "198.51.100.10").tcp(40000, 80).payload(10);
}

// What the view says, in one comparable line; fields the view does not
// claim to hold are left out.
std::string describe(const trv::FrameView &v) {
    // n tracks the end of the text so far, so each optional part appends after the last; ports and
    // the ICMP id are held in network order, hence ntohs.
    char s[200];
    // A view without IPv4 shows only its ethertype, as four hex digits.
    if (!v.ipv4) {
        snprintf(s, sizeof s, "type %04x", v.ethertype);
        return s;
    }
    int n = snprintf(s, sizeof s, "proto %d ihl %d l4 %d total %d l4_len %d%s%s offset %d", v.proto,
                     v.ihl, v.l4, v.total, v.l4_len, v.more_fragments ? " MF" : "",
                     v.later_fragment ? " later" : "", v.frag_offset);
    // Ports appear only when the view claims them: not for later fragments, and not when fewer
    // than 4 bytes follow the IP header.
    if (v.ports) n += snprintf(s + n, sizeof s - n, " ports %d>%d", ntohs(v.sport), ntohs(v.dport));
    if (v.icmp_type_present) n += snprintf(s + n, sizeof s - n, " type %d", v.icmp_type);
    if (v.icmp_header)
        snprintf(s + n, sizeof s - n, " code %d id %d", v.icmp_code, ntohs(v.icmp_id));
    return s;
}

TEST(FrameView, FindsTheHeadersAndReadsOnlyWhatFits) {
    const Bytes plain = tcp().build();                 // 14 + 20 + 20 + 10 = 64
    const Bytes options = tcp().ip_options(2).build(); // header of 28 bytes
    const Bytes ping = FrameBuilder().icmp(8, 0x1234, 7, 0).payload(4).build();
    // A 4-byte 802.1Q tag after the two MACs at offset 12 makes the ethertype 8100, so no IP
    // header is looked for.
    const Bytes tagged = [&] {
        Bytes f = plain;
        f.insert(f.begin() + 12, {0x81, 0x00, 0x00, 0x05});
        return f;
    }();
    struct Case {
        const char *what;
        Bytes frame;
        const char *view;
    };
    // l4 is 14 plus the header length, and l4_len is total minus header, capped by the bytes
    // present: plain gives 50 − 20 = 30, a cut to 40 gives 40 − 34 = 6, and a cut to 37 leaves 3,
    // too few for the 4 port bytes; padding beyond a total of 28 is never counted.
    const Case cases[] = {
        {"TCP", plain, "proto 6 ihl 20 l4 34 total 50 l4_len 30 offset 0 ports 40000>80"},
        {"UDP", FrameBuilder().udp(5000, 53).build(),
         "proto 17 ihl 20 l4 34 total 28 l4_len 8 offset 0 ports 5000>53"},
        {"IP options", options, "proto 6 ihl 28 l4 42 total 58 l4_len 30 offset 0 ports 40000>80"},
        {"Ethernet padding is no part of the datagram",
         FrameBuilder().udp(5000, 53).pad_to(60).build(),
         "proto 17 ihl 20 l4 34 total 28 l4_len 8 offset 0 ports 5000>53"},
        {"a frame shorter than its datagram", cut(plain, 40),
         "proto 6 ihl 20 l4 34 total 50 l4_len 6 offset 0 ports 40000>80"},
        {"ports cut", cut(plain, 37), "proto 6 ihl 20 l4 34 total 50 l4_len 3 offset 0"},
        {"ports behind the options cut", cut(options, 45),
         "proto 6 ihl 28 l4 42 total 58 l4_len 3 offset 0"},
        {"IP header cut", cut(plain, 33), "type 0800"},
        {"options cut", cut(options, 40), "type 0800"},
        {"Ethernet header alone", cut(plain, 14), "type 0800"},
        {"header length below 5", with(plain, 14, 0x44), "type 0800"},
        {"version 6", with(plain, 14, 0x65), "type 0800"},
        {"total length below the header", with(with(plain, 16, 0), 17, 19), "type 0800"},
        {"ARP", FrameBuilder().ethertype(0x0806).payload(28).build(), "type 0806"},
        {"VLAN tag", tagged, "type 8100"},
        {"echo request", ping,
         "proto 1 ihl 20 l4 34 total 32 l4_len 12 offset 0 type 8 code 0 id 4660"},
        {"ICMP header cut after the type", cut(ping, 35),
         "proto 1 ihl 20 l4 34 total 32 l4_len 1 offset 0 type 8"},
        {"ICMP header cut before the type", cut(ping, 34),
         "proto 1 ihl 20 l4 34 total 32 l4_len 0 offset 0"},
        {"first fragment", tcp().fragment(0, true).build(),
         "proto 6 ihl 20 l4 34 total 50 l4_len 30 MF offset 0 ports 40000>80"},
        {"middle fragment", FrameBuilder().protocol(6).fragment(185, true).payload(16).build(),
         "proto 6 ihl 20 l4 34 total 36 l4_len 16 MF later offset 185"},
        {"last fragment", FrameBuilder().protocol(17).fragment(370, false).payload(16).build(),
         "proto 17 ihl 20 l4 34 total 36 l4_len 16 later offset 370"},
        // Its first byte is data; only the ping step reads it (as it always did).
        {"later fragment of a ping",
         FrameBuilder().protocol(1).fragment(3, false).payload(16).build(),
         "proto 1 ihl 20 l4 34 total 36 l4_len 16 later offset 3 type 3"},
    };
    // Whatever headers a view finds, it must point at the case's own buffer and carry the buffer's
    // full length.
    for (const Case &c : cases) {
        Bytes f = c.frame; // exactly as long as the case says
        trv::FrameView v;
        trv::frame_parse(f.data(), static_cast<int>(f.size()), v);
        EXPECT_EQ(describe(v), c.view) << c.what;
        EXPECT_EQ(v.frame, f.data()) << c.what;
        EXPECT_EQ(v.length, static_cast<int>(f.size())) << c.what;
    }
}

// first_of_several holds here for offset 0 with more fragments set, and the source MAC is read at
// byte 6, after the 6-byte destination.
TEST(FrameView, ReadsTheAddressesAndIdentification) {
    Bytes f = tcp().ip_id(0xbeef).fragment(0, true).build();
    trv::FrameView v;
    trv::frame_parse(f.data(), static_cast<int>(f.size()), v);
    EXPECT_EQ(v.src, trv::test::ip4("198.51.100.50"));
    EXPECT_EQ(v.dst, trv::test::ip4("198.51.100.10"));
    EXPECT_EQ(ntohs(v.id), 0xbeef);
    EXPECT_TRUE(v.first_of_several());
    EXPECT_EQ(v.src_mac(), f.data() + 6);
}

} // namespace
