// IP-in-IP towards targets that lie beyond routers: the client's datagram,
// untouched, inside an outer IPv4 header from the balancer to the target,
// which takes it out with its own tunnel device and answers the client
// itself, as with direct server return.
#pragma once

#include "trv/common/wire_types.hpp"
#include "trv/engine/tunnel_types.hpp"

#include <cstdint>

namespace trv {

struct EngineState;
struct FrameView;
struct TARGET;

// Writes at `out` (TUNNEL_HEAD_LEN bytes) an Ethernet header and an outer
// IPv4 header for `length` bytes at byte `offset` of an encapsulated
// datagram (0 and no `more` for a whole one): type of service and DF as
// given, TTL 64, protocol 4, identification `id`, the header checksum. The
// bytes it carries follow it on the wire, sent as a second piece.
void ipip_head(unsigned char *out, const ETHADDR &dst_mac, const ETHADDR &src_mac,
               const IP4ADDR &src, const IP4ADDR &dst, uint8_t tos, uint16_t id, bool df,
               int offset, bool more, int length);

// Builds in `out` (ICMP_FRAG_NEEDED_MAX bytes) the answer of a router that
// cannot pass `datagram` (inner_len bytes, an IPv4 header first) on without
// fragmenting it: destination unreachable, fragmentation needed, with
// next-hop MTU `mtu`, from `src` to the datagram's source, quoting the
// datagram's first bytes (at most ICMP_QUOTE_MAX). Returns the frame's length.
int icmp_frag_needed(unsigned char *out, const ETHADDR &dst_mac, const ETHADDR &src_mac,
                     const IP4ADDR &src, uint16_t id, const unsigned char *datagram, int inner_len,
                     int mtu);

// What becomes of a datagram of `inner_len` bytes sent into the tunnel on a
// link of `mtu` bytes (0: unknown, not checked).
enum class TunnelFit {
    WHOLE,     // one frame
    FRAG_DF,   // too big, and DF forbids fragments: answered with ICMP
    FRAGMENTS, // too big: the outer datagram goes in fragments
};
TunnelFit tunnel_fit(int inner_len, bool df, int mtu);

// Sends a client's frame `v` (from slot `in`) for target `g` inside IP-in-IP
// towards the next hop to the target's address, in fragments or answered
// with "fragmentation needed" when it does not fit the link; every frame
// that does not leave is counted under a drop reason.
void tunnel_to_target(EngineState &t, const TARGET &g, const FrameView &v, int in);

} // namespace trv
