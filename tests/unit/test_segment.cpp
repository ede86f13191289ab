// Aggregated TCP frames cut back into frames a link carries.
#include "framebuilder.hpp"
#include "trv/engine/segment.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using trv::test::Bytes;
using trv::test::FrameBuilder;

namespace {

// Checks tcp4_segment, which cuts one aggregated IPv4 TCP frame into frames of at most mss bytes
// of payload and hands each to a callback. The first test builds frames with FrameBuilder, cuts
// them through cut, and checks each piece's length, checksums, IP id, sequence number, flags and
// untouched header bytes, then that the payloads joined in order give back the original. The
// second checks that frames it will not cut give no callback and a return of -1.
constexpr uint8_t FIN = 0x01, PSH = 0x08, ACK = 0x10, CWR = 0x80;

// Collects each frame tcp4_segment delivers by copying its bytes inside the callback, whose
// context pointer is the frames vector; out is the out_size-byte buffer handed to the call, and
// the call's return value goes to count when one is asked for.
std::vector<Bytes> cut(const Bytes &f, unsigned mss, int out_size = 3599, int *count = nullptr) {
    std::vector<Bytes> frames;
    std::vector<unsigned char> out(static_cast<size_t>(out_size));
    int n = trv::tcp4_segment(
        f.data(), static_cast<int>(f.size()), mss, out.data(), out_size,
        [](void *c, unsigned char *frame, int length) {
            static_cast<std::vector<Bytes> *>(c)->emplace_back(frame, frame + length);
        },
        &frames);
    if (count) *count = n;
    return frames;
}

// Reads the 32-bit big-endian sequence number at bytes 4 to 7 of the TCP header, which starts
// after the 14-byte Ethernet header and ihl bytes of IP header.
uint32_t seq_of(const Bytes &f, int ihl) {
    const unsigned char *t = f.data() + 14 + ihl;
    return uint32_t(t[4]) << 24 | uint32_t(t[5]) << 16 | uint32_t(t[6]) << 8 | t[7];
}

TEST(Segment, FramesCutFromAnAggregateRebuildItExactly) {
    struct Case {
        const char *what;
        int options; // IP option words
        int payload;
        unsigned mss;
        std::vector<int> sizes;
    };
    // sizes lists each frame's payload: 4000 bytes at mss 1448 give 1448, 1448 and the remaining
    // 4000 - 2896 = 1104.
    const Case cases[] = {
        {"remainder in the last frame", 0, 4000, 1448, {1448, 1448, 1104}},
        {"an exact multiple", 0, 2896, 1448, {1448, 1448}},
        {"IP options copied into every frame", 2, 3000, 1000, {1000, 1000, 1000}},
        {"one frame's worth", 0, 700, 1448, {700}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Two option words give 20 + 8 = 28 bytes of IP header.
        int ihl = 20 + 4 * c.options;
        Bytes whole = FrameBuilder()
                          .eth("02:00:00:00:00:01", "02:00:00:00:00:02")
                          .ip("203.0.113.11", "198.51.100.50")
                          .ip_options(c.options)
                          .ip_id(0xfffe) // wraps within the cut
                          .tcp(80, 40000, 0xfffffa00, 77, FIN | PSH | ACK | CWR)
                          .payload(c.payload)
                          .build();
        int count = 0;
        auto frames = cut(whole, c.mss, 3599, &count);
        ASSERT_EQ(count, static_cast<int>(c.sizes.size()));
        ASSERT_EQ(frames.size(), c.sizes.size());
        // Ethernet, IP with its options and a 20-byte TCP header; everything after head is
        // payload.
        int head = 14 + ihl + 20;
        Bytes data;
        for (size_t i = 0; i < frames.size(); ++i) {
            const Bytes &f = frames[i];
            SCOPED_TRACE(i);
            ASSERT_EQ(static_cast<int>(f.size()), head + c.sizes[i]);
            EXPECT_EQ(trv::test::bad_checksums(f), "");
            // Bytes 18 and 19 are the IP id; frame i carries the original id plus i, mod 65536, so
            // three frames read 0xfffe, 0xffff and 0x0000.
            EXPECT_EQ((f[18] << 8 | f[19]), (0xfffe + static_cast<int>(i)) & 0xffff);
            // Each frame starts mss bytes further on; the uint32_t sum wraps as the sequence space
            // does, as 0xfffffa00 + 2 * 1448 already passes 2^32.
            EXPECT_EQ(seq_of(f, ihl), 0xfffffa00u + static_cast<uint32_t>(i) * c.mss);
            uint8_t flags = f[14 + ihl + 13];
            bool first = i == 0, last = i + 1 == frames.size();
            // ACK stays on every frame, CWR only on the first, FIN and PSH only on the last.
            EXPECT_EQ(flags, ACK | (first ? CWR : 0) | (last ? FIN | PSH : 0));
            // Everything else of the headers as it came: addresses, ports,
            // acknowledgement, window, options.
            Bytes a(whole.begin(), whole.begin() + head), b(f.begin(), f.begin() + head);
            for (int at : {16, 17, 18, 19, 24, 25}) a[at] = b[at] = 0; // length, id, checksum
            // Within the TCP header: sequence number, flags and checksum.
            for (int at : {4, 5, 6, 7, 13, 16, 17}) a[14 + ihl + at] = b[14 + ihl + at] = 0;
            EXPECT_EQ(a, b);
            data.insert(data.end(), f.begin() + head, f.end());
        }
        // The payloads joined in order equal the original, so no byte is lost, repeated or
        // reordered.
        EXPECT_EQ(data, Bytes(whole.begin() + head, whole.end()));
    }
}

TEST(Segment, WhatCannotBeCutIsLeftWhole) {
    auto tcp = [] { return FrameBuilder().ip("10.0.0.1", "10.0.0.2"); };
    Bytes short_header = tcp().tcp(1, 2).payload(0).build();
    // Leaves 10 bytes of TCP header, below the 20 a TCP header needs.
    short_header.resize(14 + 20 + 10);
    struct Case {
        const char *what;
        Bytes frame;
        unsigned mss;
        int out_size;
    };
    // The last case gives a 1000-byte output buffer, too small for one frame with 1448 bytes of
    // payload.
    const Case cases[] = {
        {"UDP", tcp().udp(1, 2).payload(5000).build(), 1448, 3599},
        {"a fragment", tcp().fragment(0, true).tcp(1, 2).payload(5000).build(), 1448, 3599},
        {"not IPv4", tcp().ethertype(0x86dd).tcp(1, 2).payload(5000).build(), 1448, 3599},
        {"TCP header cut short", short_header, 1448, 3599},
        {"no data", tcp().tcp(1, 2).payload(0).build(), 1448, 3599},
        {"segment size 0", tcp().tcp(1, 2).payload(5000).build(), 0, 3599},
        {"a frame longer than the room for it", tcp().tcp(1, 2).payload(5000).build(), 1448, 1000},
    };
    for (const Case &c : cases) {
        int count = 0;
        EXPECT_TRUE(cut(c.frame, c.mss, c.out_size, &count).empty()) << c.what;
        EXPECT_EQ(count, -1) << c.what;
    }
}

} // namespace
