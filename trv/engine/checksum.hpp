// Internet checksums (RFC 1071): full sums for the frames the daemon builds and
// incremental updates (RFC 1624) for the frames it rewrites in place.
#pragma once

#include "trv/common/byteorder.hpp"

#include <cstdint>

namespace trv {

// Adds n bytes to a running sum as big-endian 16-bit words; an odd last byte
// is the high byte of a word whose low byte is zero. The bytes must start at
// an even offset of the data the checksum covers. A 32-bit sum holds any
// datagram: 64 KiB of 0xFFFF words stay below 2^31.
constexpr uint32_t csum_add(uint32_t sum, const unsigned char *p, int n) {
    int i = 0;
    for (; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (i < n) sum += static_cast<uint32_t>(p[i] << 8);
    return sum;
}

// Folds the carries back into the low 16 bits. Twice, because the first fold
// can itself carry (low 0xFFFF plus any carry).
constexpr uint16_t csum_fold(uint32_t sum) {
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

// The value to store in a checksum field for data that sums to `sum`.
constexpr uint16_t csum_finish(uint32_t sum) {
    return static_cast<uint16_t>(~csum_fold(sum));
}

// Writes the IPv4 header checksum (offset 10) over IHL x 4 bytes. False, and
// nothing written, when IHL is below 5 or the header is longer than `length`.
bool csum_ip_header(unsigned char *header, int length);

// Writes the checksum (offset 6) of a VRRP version 2 message with `count`
// addresses: 16 + 4 x count bytes. False, and nothing written, when those
// bytes are more than `length` or count is negative.
bool csum_vrrp(unsigned char *message, int count, int length);

// Completes the TCP or UDP checksum of an IPv4 frame (Ethernet header
// included) whose sender left it to the receiver: a neighbour in the same
// host, or a virtual machine's, hands frames over with only the sum of the
// pseudo-header in the field. Computed afresh over the pseudo-header and the
// whole segment. False, and nothing written, for anything else: not IPv4,
// not TCP or UDP, a fragment, or a segment that does not fit in `length`.
bool csum_complete_l4(unsigned char *frame, int length);

// Updates the checksum at `field` after the bytes `old` (oldlen) of the
// covered data were replaced by `now` (nowlen), without reading the rest of
// the data. Both runs start at even offsets of that data; lengths are 2 or 4
// in practice. Gives the same bytes as a fresh computation. Inline: every
// rewrite of a forwarded frame calls it three times or more with constant
// lengths, which the compiler then unrolls.
inline void csum_adjust(unsigned char *field, const unsigned char *old, int oldlen,
                        const unsigned char *now, int nowlen) {
    uint32_t sum = static_cast<uint16_t>(~get16(field));
    int i = 0;
    for (; i + 1 < oldlen; i += 2) sum += static_cast<uint16_t>(~get16(old + i));
    if (i < oldlen) sum += static_cast<uint16_t>(~(old[i] << 8));
    sum = csum_add(sum, now, nowlen);
    put16(field, csum_finish(sum));
}

} // namespace trv
