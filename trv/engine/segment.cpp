/*
 * Checks, counts and cuts TCP/IPv4 aggregates. tcp4_head and tcp4_segment accept a frame only if
 * its Ethernet type is 0x0800, it is IP version 4 with protocol 6, it has no fragment bits, and
 * its headers lie inside the frame. tcp4_partial leaves the cutting to the kernel or the device.
 * tcp4_segment cuts the aggregate itself, building each frame in turn in the same output buffer.
 */
#include "trv/engine/segment.hpp"

#include "trv/engine/checksum.hpp"

#include <cstring>

namespace trv {

namespace {

constexpr int ETH = 14;
constexpr uint8_t TCP_FIN = 0x01, TCP_PSH = 0x08, TCP_CWR = 0x80;

// Writes v as two bytes, high byte first, in network order.
void put16(unsigned char *p, unsigned v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

} // namespace

int tcp4_head(const unsigned char *f, int length) {
    if (length < ETH + 20 || f[12] != 0x08 || f[13] != 0x00 || (f[14] >> 4) != 4) return -1;
    int ihl = (f[14] & 0x0f) * 4;
    // The 0x3f mask covers the more-fragments flag and the offset's high bits, so don't-fragment
    // is the only bit allowed.
    if (ihl < 20 || f[23] != 6 || ((f[20] & 0x3f) | f[21]) != 0) return -1;
    if (length < ETH + ihl + 20) return -1;
    int head = ETH + ihl + (f[ETH + ihl + 12] >> 4) * 4;
    // A head equal to length leaves no data, and such a frame is refused as well.
    if (head < ETH + ihl + 20 || head >= length) return -1;
    return head;
}

int tcp4_frames(int length, int head, unsigned mss) {
    int data = length - head;
    if (mss == 0 || data <= 0) return 1;
    // Rounded up: length 3000, head 54 and mss 1448 give 2946 data bytes, so 3 frames.
    return (data + static_cast<int>(mss) - 1) / static_cast<int>(mss);
}

void tcp4_partial(unsigned char *f, int length, int head, VIRTIO_HEADER &vh) {
    int ihl = (f[14] & 0x0f) * 4;
    int tcp_len = length - ETH - ihl;
    uint32_t sum = csum_add(0, f + ETH + 12, 8); // source and destination
    // The TCP length counts every byte behind the IP header, over the whole aggregate.
    sum += 6u + static_cast<uint32_t>(tcp_len);
    put16(f + ETH + ihl + 16, csum_fold(sum));
    vh.flags = VIRTIO_NEEDS_CSUM;
    vh.csum_start = static_cast<uint16_t>(ETH + ihl);
    vh.csum_offset = 16;
    vh.hdr_len = static_cast<uint16_t>(head);
}

int tcp4_segment(const unsigned char *f, int length, unsigned mss, unsigned char *out, int out_size,
                 SegmentSink sink, void *context) {
    if (length < ETH + 20 || f[12] != 0x08 || f[13] != 0x00 || (f[14] >> 4) != 4) return -1;
    int ihl = (f[14] & 0x0f) * 4;
    if (ihl < 20 || f[23] != 6 || ((f[20] & 0x3f) | f[21]) != 0) return -1;
    if (length < ETH + ihl + 20) return -1;
    const unsigned char *tcp = f + ETH + ihl;
    int thl = (tcp[12] >> 4) * 4;
    int head = ETH + ihl + thl;
    if (thl < 20 || head > length) return -1;
    // Past 64 KiB the total length field reads 0 and the frame's own length
    // counts; below, bytes behind the datagram are padding.
    int end = length;
    int total = f[16] << 8 | f[17];
    // If total is 40 in a 60-byte frame, end becomes 54 and the 6 padding bytes are left out.
    if (total != 0 && ETH + total >= head && ETH + total < end) end = ETH + total;
    int data = end - head;
    // out must hold the headers and one full segment.
    if (mss == 0 || head + static_cast<int>(mss) > out_size) return -1;
    if (data == 0) return -1;

    int count = (data + static_cast<int>(mss) - 1) / static_cast<int>(mss);
    uint32_t seq = get32(tcp + 4);
    unsigned id = f[18] << 8 | f[19];
    uint8_t flags = tcp[13];
    for (int i = 0; i < count; ++i) {
        int at = i * static_cast<int>(mss);
        // Each frame takes mss bytes and the last takes what remains: 2946 bytes at mss 1448 give
        // 1448, 1448 and 50.
        int n = data - at < static_cast<int>(mss) ? data - at : static_cast<int>(mss);
        memcpy(out, f, static_cast<size_t>(head));
        memcpy(out + head, f + head + at, static_cast<size_t>(n));
        unsigned char *ip = out + ETH;
        put16(ip + 2, static_cast<unsigned>(ihl + thl + n));
        put16(ip + 4, (id + static_cast<unsigned>(i)) & 0xffff);
        csum_ip_header(ip, ihl);
        unsigned char *t = ip + ihl;
        put32(t + 4, seq + static_cast<uint32_t>(at));
        uint8_t fl = flags;
        if (i > 0) fl &= static_cast<uint8_t>(~TCP_CWR);
        if (i + 1 < count) fl &= static_cast<uint8_t>(~(TCP_FIN | TCP_PSH));
        t[13] = fl;
        // The TCP checksum is computed after the sequence number and flags of this frame are set.
        csum_complete_l4(out, head + n);
        sink(context, out, head + n);
    }
    return count;
}

} // namespace trv
