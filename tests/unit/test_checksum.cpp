#include "framebuilder.hpp"
#include "trv/common/byteorder.hpp"
#include "trv/engine/checksum.hpp"

#include <gtest/gtest.h>

#include <random>

using trv::test::Bytes;
using trv::test::hex;
using trv::test::ref_checksum;

namespace {

TEST(Checksum, SumAndFoldOnKnownVectors) {
    // RFC 1071, section 3: the words sum to 0x2DDF0, folded 0xDDF2.
    Bytes b = hex("00 01 f2 03 f4 f5 f6 f7");
    EXPECT_EQ(trv::csum_fold(trv::csum_add(0, b.data(), 8)), 0xddf2);
    EXPECT_EQ(trv::csum_finish(trv::csum_add(0, b.data(), 8)), 0x220d);
    // An odd last byte is the high half of a word.
    EXPECT_EQ(trv::csum_add(0, b.data(), 3), 0x0001u + 0xf200u);
    // The first fold carries again: 0x7FFFA -> 0x10001 -> 0x0002.
    EXPECT_EQ(trv::csum_fold(0x7fffa), 0x0002);
}

TEST(Checksum, IpHeaderIgnoresOldFieldAndChecksBounds) {
    struct Case {
        const char *name;
        const char *header;
        int length;
        int want; // -1: refused, header unchanged
    };
    const Case cases[] = {
        {"plain", "45000073 00004000 4011 0000 c0a80001 c0a800c7", 20, 0xb861},
        {"stale field", "45000073 00004000 4011 1234 c0a80001 c0a800c7", 20, 0xb861},
        {"options", "4600002c 1c464000 4006 0000 0a000001 0a000002 01010100", 24, 0x0783},
        {"carry after first fold", "4500ffff ffffffff ffff 0000 ffffffff ffffbb01", 20, 0xfffd},
        {"ihl below 5", "44000073 00004000 4011 0000 c0a80001 c0a800c7", 20, -1},
        {"options beyond length", "4600002c 1c464000 4006 0000 0a000001 0a000002 01010100", 20, -1},
        {"shorter than a header", "45000073 00004000 4011 0000 c0a80001", 16, -1},
    };
    for (const auto &c : cases) {
        Bytes h = hex(c.header);
        Bytes before = h;
        bool ok = trv::csum_ip_header(h.data(), c.length);
        EXPECT_EQ(ok, c.want >= 0) << c.name;
        if (c.want < 0) {
            EXPECT_EQ(h, before) << c.name;
            continue;
        }
        EXPECT_EQ(trv::get16(h.data() + 10), c.want) << c.name;
        EXPECT_EQ(ref_checksum(h.data(), h.size()), 0) << c.name;
    }
}

TEST(Checksum, VrrpCoversAddressesAndAuthentication) {
    // Version 2 advertisement, VRID 5, two addresses, eight bytes of authentication data.
    Bytes v = hex("21056402 0001 ffff 0a00000a 0a00000b 0000000000000000");
    ASSERT_TRUE(trv::csum_vrrp(v.data(), 2, int(v.size())));
    EXPECT_EQ(trv::get16(v.data() + 6), 0x66e2);

    Bytes before = v;
    EXPECT_FALSE(trv::csum_vrrp(v.data(), 3, int(v.size())));
    EXPECT_FALSE(trv::csum_vrrp(v.data(), 0, 15));
    EXPECT_FALSE(trv::csum_vrrp(v.data(), -1, int(v.size())));
    EXPECT_EQ(v, before);
}

// RFC 1624, section 4: the update that must give 0x0000, where the older
// formula gave 0xFFFF.
TEST(Checksum, AdjustToNegativeZeroSum) {
    Bytes field = hex("dd2f"), old = hex("5555"), now = hex("3285");
    trv::csum_adjust(field.data(), old.data(), 2, now.data(), 2);
    EXPECT_EQ(field, hex("0000"));
}

// Random data, biased towards 0x00 and 0xFF bytes, where the ones' complement
// corner cases live. The checksum field and the changed run sit at even
// offsets; for an odd length the last byte may change alone.
TEST(Checksum, AdjustMatchesFreshComputation) {
    std::mt19937 rng(20240611);
    auto byte = [&] {
        unsigned r = rng() % 4;
        return uint8_t(r == 0 ? 0x00 : r == 1 ? 0xff : rng());
    };
    auto fresh = [](Bytes d, size_t at) {
        d[at] = d[at + 1] = 0;
        return ref_checksum(d.data(), d.size());
    };
    int checked = 0;
    for (int round = 0; round < 20000; ++round) {
        size_t len = 8 + rng() % 120;
        Bytes d(len);
        for (auto &b : d) b = byte();
        size_t at = 2 * (rng() % (len / 2));
        uint16_t sum = fresh(d, at);
        d[at] = uint8_t(sum >> 8);
        d[at + 1] = uint8_t(sum);

        size_t pos, n;
        for (;;) {
            n = rng() % 2 ? 4 : 2;
            pos = 2 * (rng() % (len / 2));
            if (len % 2 && rng() % 8 == 0) pos = len - 1, n = 1;
            bool overlaps = pos < at + 2 && at < pos + n;
            if (pos + n <= len && !overlaps) break;
        }
        Bytes old(d.begin() + long(pos), d.begin() + long(pos + n));
        for (size_t i = 0; i < n; ++i) d[pos + i] = rng() % 5 ? byte() : old[i];
        // Covered data of zeros only has two checksums, 0x0000 and 0xFFFF;
        // no header of ours is all zero.
        bool all_zero = true;
        for (size_t i = 0; i < len; ++i)
            if (i != at && i != at + 1 && d[i]) all_zero = false;
        if (all_zero) continue;

        trv::csum_adjust(d.data() + at, old.data(), int(n), d.data() + pos, int(n));
        ASSERT_EQ(trv::get16(d.data() + at), fresh(d, at))
            << "round " << round << " len " << len << " field " << at << " run " << pos << "+" << n;
        ++checked;
    }
    EXPECT_GT(checked, 19000);
}

TEST(Checksum, TransportChecksumLeftToTheReceiverIsCompleted) {
    using trv::test::FrameBuilder;
    struct Case {
        const char *what;
        Bytes frame;
        int field; // offset of the checksum in the frame, -1: must stay untouched
    };
    auto base = [] { return FrameBuilder().ip("10.0.0.1", "10.0.0.2"); };
    const Case cases[] = {
        {"TCP, odd length", base().tcp(40000, 80).payload(37).build(), 14 + 20 + 16},
        {"UDP", base().udp(5000, 53).payload(100).build(), 14 + 20 + 6},
        {"TCP behind IP options", base().ip_options(2).tcp(1, 2).payload(8).build(), 14 + 28 + 16},
        {"padded to 60 bytes", base().udp(7, 9).payload(2).pad_to(60).build(), 14 + 20 + 6},
        {"a fragment", base().fragment(0, true).udp(1, 2).payload(8).build(), -1},
        {"ICMP", base().icmp(8, 1, 1).payload(8).build(), -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes f = c.frame;
        // What a sender leaves: some partial sum, here a made-up one.
        size_t at = c.field > 0 ? size_t(c.field) : f.size() - 2;
        f[at] = 0x12;
        f[at + 1] = 0x34;
        Bytes left = f;
        EXPECT_EQ(trv::csum_complete_l4(f.data(), int(f.size())), c.field > 0);
        if (c.field > 0)
            EXPECT_EQ(f, c.frame);
        else
            EXPECT_EQ(f, left);
    }
    // A segment longer than what arrived is left alone.
    Bytes cut = base().tcp(1, 2).payload(40).build();
    cut.resize(cut.size() - 1);
    Bytes before = cut;
    EXPECT_FALSE(trv::csum_complete_l4(cut.data(), int(cut.size())));
    EXPECT_EQ(cut, before);
}

} // namespace
