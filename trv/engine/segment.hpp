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

// The longest Ethernet, IPv4 and TCP headers: 14 + 60 + 60 bytes.
constexpr int TCP4_HEAD_MAX = 134;

// The length of the headers (Ethernet, IPv4, TCP) of a TCP/IPv4 frame that
// carries data, no fragment; -1 for anything else or headers that do not fit
// in `length`.
int tcp4_head(const unsigned char *frame, int length);

// The number of frames of at most `mss` payload bytes that an aggregate of
// `length` bytes with `head` bytes of headers stands for (1 for mss 0).
int tcp4_frames(int length, int head, unsigned mss);

// Prepares a TCP/IPv4 aggregate (headers of `head` bytes, as tcp4_head says)
// to be cut by the kernel or the device on the way out: the TCP checksum
// field holds the sum of the pseudo-header (addresses, protocol, the TCP
// length of the whole aggregate), folded and not complemented, and `vh` says
// where the checksum starts and lies, and how long the headers are that go
// in front of every frame cut from it. The segment size and type stay.
void tcp4_partial(unsigned char *frame, int length, int head, VIRTIO_HEADER &vh);

// An aggregate dispatched whole: how it came, and its headers as they came,
// so that it can still be cut as received when a step cannot pass it on
// whole.
struct AGGREGATE {
    bool active = false;
    bool recut = false; // a step asked for it in frames
    VIRTIO_HEADER vh{};
    int head = 0;   // bytes of headers
    int frames = 0; // frames it stands for
    unsigned char saved[TCP4_HEAD_MAX] = {};
};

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
