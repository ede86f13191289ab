// One received frame, parsed once: where its headers lie and the fields the
// data path's steps decide by. The dispatcher makes it right after the frame
// proved to hold an Ethernet header and hands it to every step, so that no
// step reads a header at a raw offset or checks its length again.
//
// Each field is read only after the bytes it lies in proved to be in the
// frame; a field whose bytes are missing keeps its zero value and the flag
// beside it says so. The view points into the frame and copies nothing but a
// few header fields. The in-place rewrites (frames.hpp) keep the addresses
// and ports below in step with the bytes they change; the MACs, which
// several steps set, are read and written in the frame itself.
#pragma once

#include "trv/common/wire_types.hpp"

#include <cstdint>
#include <cstring>

namespace trv {

constexpr int FRAME_ETH_LEN = 14; // Ethernet II header, no VLAN tag
constexpr int FRAME_IP_AT = FRAME_ETH_LEN;
constexpr int FRAME_IP_MIN = 20; // an IPv4 header without options
constexpr uint16_t FRAME_TYPE_IPV4 = 0x0800, FRAME_TYPE_ARP = 0x0806;
constexpr uint16_t FRAME_TYPE_VLAN = 0x8100,
                   FRAME_TYPE_QINQ = 0x88a8; // tags the balancer does not speak

struct FrameView {
    unsigned char *frame = nullptr;
    int length = 0;         // bytes read, at least FRAME_ETH_LEN
    uint16_t ethertype = 0; // host order

    // IPv4: the header fits in the frame and holds together (version 4, a
    // header length of 20 or more, a total length that covers the header).
    // Every field below is meaningful only then.
    bool ipv4 = false;
    uint8_t proto = 0;
    int ihl = 0;    // header bytes, options included
    int l4 = 0;     // offset of the transport header in the frame
    int total = 0;  // the datagram's total length
    int l4_len = 0; // bytes after the IP header in both the frame and the datagram
    IP4ADDR src, dst;
    be16 id = 0;              // the identification, network order
    uint16_t frag_offset = 0; // in units of 8 bytes
    bool more_fragments = false;
    bool later_fragment = false; // a fragment with an offset: no transport header

    // TCP and UDP: the ports, when their two words fit in the frame. Never
    // for a later fragment.
    bool ports = false;
    be16 sport = 0, dport = 0; // network order

    // ICMP: the type when its byte fits in the frame, code and identifier
    // when the 8 bytes of the header do (never for a later fragment, whose
    // first byte is data: icmp_type then holds that byte, see own_ping).
    bool icmp_type_present = false;
    bool icmp_header = false;
    uint8_t icmp_type = 0, icmp_code = 0;
    be16 icmp_id = 0; // network order

    bool first_of_several() const { return more_fragments && !later_fragment; }

    // The MACs, where they are: steps set them in place.
    const unsigned char *dst_mac() const { return frame; }
    const unsigned char *src_mac() const { return frame + 6; }
    bool multicast() const { return (frame[0] & 1) != 0; }
    void set_dst_mac(const uint8_t *mac) { memcpy(frame, mac, 6); }
    void set_src_mac(const uint8_t *mac) { memcpy(frame + 6, mac, 6); }
};

// Parses `frame` of `length` bytes, length >= FRAME_ETH_LEN.
void frame_parse(unsigned char *frame, int length, FrameView &v);

} // namespace trv
