#include "trv/engine/frame_view.hpp"

#include "trv/common/byteorder.hpp"

#include <cstring>

namespace trv {

namespace {
constexpr uint8_t ICMP = 1, TCP = 6, UDP = 17;
} // namespace

void frame_parse(unsigned char *f, int length, FrameView &v) {
    v.frame = f;
    v.length = length;
    v.ethertype = get16(f + 12);
    if (v.ethertype != FRAME_TYPE_IPV4 || length < FRAME_ETH_LEN + FRAME_IP_MIN) return;
    const unsigned char *ip = f + FRAME_IP_AT;
    int ihl = (ip[0] & 0x0f) * 4;
    int total = get16(ip + 2);
    if ((ip[0] >> 4) != 4 || ihl < FRAME_IP_MIN || length < FRAME_ETH_LEN + ihl || total < ihl)
        return;
    v.ipv4 = true;
    v.proto = ip[9];
    v.ihl = ihl;
    v.l4 = FRAME_ETH_LEN + ihl;
    v.total = total;
    // Ethernet padding is no part of the datagram, and a frame cut short
    // holds less than its IP header claims.
    int end = total < length - FRAME_ETH_LEN ? total : length - FRAME_ETH_LEN;
    v.l4_len = end - ihl;
    v.src = ip4_at(ip + 12);
    v.dst = ip4_at(ip + 16);
    memcpy(&v.id, ip + 4, 2);
    uint16_t frag = get16(ip + 6);
    v.frag_offset = frag & 0x1fff;
    v.more_fragments = (frag & 0x2000) != 0;
    v.later_fragment = v.frag_offset != 0;

    // The steps judge the transport fields by what the frame holds.
    int room = length - v.l4;
    const unsigned char *l4 = f + v.l4;
    if (v.proto == TCP || v.proto == UDP) {
        if (v.later_fragment || room < 4) return;
        v.ports = true;
        memcpy(&v.sport, l4, 2);
        memcpy(&v.dport, l4 + 2, 2);
    } else if (v.proto == ICMP) {
        if (room < 1) return;
        v.icmp_type_present = true;
        v.icmp_type = l4[0];
        if (v.later_fragment || room < 8) return;
        v.icmp_header = true;
        v.icmp_code = l4[1];
        memcpy(&v.icmp_id, l4 + 4, 2);
    }
}

} // namespace trv
