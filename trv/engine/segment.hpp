// Aggregated frames: what a neighbour in the same host hands over whole when
// its segmentation offload is on, cut back into frames a link can carry.
#pragma once

#include <cstdint>

namespace trv {

// The virtio header a packet socket puts in front of a frame when asked to
// (PACKET_VNET_HDR), in host order: flags, segmentation type, header length,
// segment size, checksum start and offset.
struct VIRTIO_HEADER {
    uint8_t flags, gso_type;
    uint16_t hdr_len, gso_size, csum_start, csum_offset;
};
static_assert(sizeof(VIRTIO_HEADER) == 10);

constexpr uint8_t VIRTIO_NEEDS_CSUM = 1; // the transport checksum is left to the receiver
constexpr uint8_t VIRTIO_GSO_NONE = 0;
constexpr uint8_t VIRTIO_GSO_TCPV4 = 1;
constexpr uint8_t VIRTIO_GSO_ECN = 0x80; // a flag beside the type

// Receives each frame made.
using SegmentSink = void (*)(void *context, unsigned char *frame, int length);

// Cuts an aggregated TCP/IPv4 frame (Ethernet header included) into frames of
// at most `mss` payload bytes, each built in `out` (room for `out_size` bytes)
// and handed to `sink` before the next overwrites it: headers copied, IP total
// length, identification (one more per frame) and checksum set, the sequence
// number advanced, CWR kept on the first frame only and FIN and PSH on the last
// only, and the TCP checksum computed afresh. Returns the number of frames, or
// -1 and nothing handed on when the frame is not TCP over IPv4, is a fragment,
// its headers do not fit in it, or a frame would not fit in `out`.
int tcp4_segment(const unsigned char *frame, int length, unsigned mss, unsigned char *out,
                 int out_size, SegmentSink sink, void *context);

} // namespace trv
