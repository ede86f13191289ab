#include "trv/engine/tunnel.hpp"

#include "trv/common/byteorder.hpp"
#include "trv/common/clock.hpp"
#include "trv/config/records.hpp"
#include "trv/engine/arp.hpp"
#include "trv/engine/checksum.hpp"
#include "trv/engine/drops.hpp"
#include "trv/engine/engine_state.hpp"
#include "trv/engine/frame_view.hpp"
#include "trv/engine/interfaces.hpp"
#include "trv/engine/l2switch.hpp"
#include "trv/engine/machash.hpp"

#include <cstring>

namespace trv {

namespace {

constexpr int ETH = FRAME_ETH_LEN;
constexpr int HEAD = TUNNEL_HEAD_LEN;
constexpr unsigned char IP_DF = 0x40, IP_MF = 0x20;
constexpr int PROTO_ICMP = 1;
constexpr int ICMP_UNREACH = 3, ICMP_FRAG_NEEDED = 4;
// The smallest MTU every IPv4 link carries.
constexpr int MTU_MIN = 68;

bool is_icmp_error(uint8_t type) {
    return type == 3 || type == 4 || type == 5 || type == 11 || type == 12;
}

void put_ethernet(unsigned char *out, const ETHADDR &dst, const ETHADDR &src) {
    memcpy(out, dst.b, 6);
    memcpy(out + 6, src.b, 6);
    put16(out + 12, FRAME_TYPE_IPV4);
}

// An IPv4 header without options, checksum included.
void put_ip(unsigned char *ip, uint8_t tos, int total, uint16_t id, unsigned frag, uint8_t proto,
            const IP4ADDR &src, const IP4ADDR &dst) {
    ip[0] = 0x45;
    ip[1] = tos;
    put16(ip + 2, static_cast<uint16_t>(total));
    put16(ip + 4, id);
    put16(ip + 6, static_cast<uint16_t>(frag));
    ip[8] = 64;
    ip[9] = proto;
    put16(ip + 10, 0);
    memcpy(ip + 12, src.b, 4);
    memcpy(ip + 16, dst.b, 4);
    csum_ip_header(ip, IPIP_OUTER_LEN);
}

// The outer headers at `head` in front of `n` bytes of the datagram, sent
// as layer 2 sends a frame whose next hop is chosen: on the interface where
// that MAC was learned, else flooded when switching is on. The datagram is
// copied only into the transmit slot, as any frame is, except when flooded.
void send_parts(EngineState &t, int slot, int in, unsigned char *head, const unsigned char *body,
                int n) {
    if (slot >= 0) {
        interface_send_parts(t, slot, head, TUNNEL_HEAD_LEN, body, n);
        return;
    }
    if (!t.l2switch) {
        drop_count(t.drops, DROP_NOT_SWITCHED);
        return;
    }
    memcpy(head + TUNNEL_HEAD_LEN, body, static_cast<size_t>(n));
    if_send_others(t, in, head, TUNNEL_HEAD_LEN + n);
}

// The answer to a client whose datagram needs fragments that its DF forbids,
// sent back the way the datagram came (to the MAC it came from, from the
// one it was sent to), from the address it was sent to, as a router on the
// way would. The datagram is dropped either way.
void answer_too_big(EngineState &t, const FrameView &v, int in, int mtu) {
    TUNNELSTATE &k = t.tunnel;
    // Never an error about an error, nor about a fragment other than the
    // first: the datagram is only dropped.
    if (v.later_fragment ||
        (v.proto == PROTO_ICMP && v.icmp_type_present && is_icmp_error(v.icmp_type))) {
        drop_count(t.drops, DROP_MTU);
        return;
    }
    uint32_t now = uptime_peek(t);
    if (now != k.icmp_second) {
        k.icmp_second = now;
        k.icmp_sent = 0;
    }
    if (k.icmp_sent >= ICMP_ERRORS_PER_SECOND) {
        drop_count(t.drops, DROP_ICMP_LIMITED);
        return;
    }
    ++k.icmp_sent;
    drop_count(t.drops, DROP_TUNNEL_DF);
    int length = icmp_frag_needed(k.icmp, eth_at(v.src_mac()), eth_at(v.dst_mac()), v.dst,
                                  k.ip_id++, v.frame + FRAME_IP_AT, v.total, mtu);
    interface_send(t, in, k.icmp, length);
}

} // namespace

void ipip_head(unsigned char *out, const ETHADDR &dst_mac, const ETHADDR &src_mac,
               const IP4ADDR &src, const IP4ADDR &dst, uint8_t tos, uint16_t id, bool df,
               int offset, bool more, int length) {
    put_ethernet(out, dst_mac, src_mac);
    unsigned frag =
        static_cast<unsigned>(offset / 8) | (df ? IP_DF << 8 : 0u) | (more ? IP_MF << 8 : 0u);
    put_ip(out + ETH, tos, IPIP_OUTER_LEN + length, id, frag, IPIP_PROTO, src, dst);
}

int icmp_frag_needed(unsigned char *out, const ETHADDR &dst_mac, const ETHADDR &src_mac,
                     const IP4ADDR &src, uint16_t id, const unsigned char *datagram, int inner_len,
                     int mtu) {
    int quote = inner_len < ICMP_QUOTE_MAX ? inner_len : ICMP_QUOTE_MAX;
    put_ethernet(out, dst_mac, src_mac);
    IP4ADDR dst;
    memcpy(dst.b, datagram + 12, 4);
    // Network control precedence, as routers mark their own errors.
    put_ip(out + ETH, 0xc0, IPIP_OUTER_LEN + 8 + quote, id, 0, PROTO_ICMP, src, dst);
    unsigned char *icmp = out + HEAD;
    icmp[0] = ICMP_UNREACH;
    icmp[1] = ICMP_FRAG_NEEDED;
    put16(icmp + 2, 0);
    put16(icmp + 4, 0);
    put16(icmp + 6, static_cast<uint16_t>(mtu));
    memcpy(icmp + 8, datagram, static_cast<size_t>(quote));
    put16(icmp + 2, csum_finish(csum_add(0, icmp, 8 + quote)));
    return HEAD + 8 + quote;
}

TunnelFit tunnel_fit(int inner_len, bool df, int mtu) {
    if (mtu <= 0 || inner_len + IPIP_OUTER_LEN <= mtu) return TunnelFit::WHOLE;
    return df ? TunnelFit::FRAG_DF : TunnelFit::FRAGMENTS;
}

void tunnel_to_target(EngineState &t, const TARGET &g, const FrameView &v, int in) {
    // An aggregate gets no outer header whole: the kernel would not know how
    // to cut it. It goes in frames, each tunneled on its own.
    if (t.ifs.agg.active && v.frame == t.ifs.long_frame) {
        t.ifs.agg.recut = true;
        return;
    }
    // The datagram goes whole: a frame cut short carries none.
    if (!v.ipv4 || FRAME_ETH_LEN + v.total > v.length) {
        drop_count(t.drops, DROP_SHORT);
        return;
    }
    int net = 0;
    IP4ADDR hop = next_hop_towards(t, g.ipaddr, net);
    const ETHADDR *src_mac = network_mac(t, net);
    if (hop.is_zero() || !src_mac) {
        drop_count(t.drops, DROP_NO_ROUTE);
        return;
    }
    // From the address the network's MAC stands for: the virtual one, which
    // a VRRP peer takes over, else the real one.
    const NETWORK &nw = t.cfg.networks[net];
    const IP4ADDR &src = nw.virt.is_zero() ? nw.real : nw.virt;
    const ETHADDR *dst_mac = arp_neighbour(t, hop);
    if (!dst_mac) {
        drop_count(t.drops, DROP_UNRESOLVED);
        return;
    }
    const unsigned char *inner = v.frame + FRAME_IP_AT;
    const int inner_len = v.total;
    const bool df = (inner[6] & IP_DF) != 0;
    const uint8_t tos = inner[1];
    int slot = mh_lookup(t.mac, *dst_mac);
    int mtu = slot >= 0 ? t.ifs.slots[slot].mtu : 0;
    TUNNELSTATE &k = t.tunnel;
    switch (tunnel_fit(inner_len, df, mtu)) {
    case TunnelFit::WHOLE:
        // Flooded, the frame is put together in the buffer.
        if (slot < 0 && HEAD + inner_len > static_cast<int>(sizeof k.frame)) {
            drop_count(t.drops, DROP_OVERSIZED);
            return;
        }
        ipip_head(k.frame, *dst_mac, *src_mac, src, g.ipaddr, tos, k.ip_id++, df, 0, false,
                  inner_len);
        send_parts(t, slot, in, k.frame, inner, inner_len);
        return;
    case TunnelFit::FRAG_DF:
        answer_too_big(t, v, in, mtu - IPIP_OUTER_LEN);
        return;
    case TunnelFit::FRAGMENTS:
        break;
    }
    // Fragments of the outer datagram: the target puts them together before
    // its tunnel device sees the client's datagram, as it would behind any
    // router with a smaller MTU.
    int room = static_cast<int>(sizeof k.frame) - HEAD;
    int piece = ((mtu < room + IPIP_OUTER_LEN ? mtu - IPIP_OUTER_LEN : room) / 8) * 8;
    if (mtu < MTU_MIN || piece < 8) {
        drop_count(t.drops, DROP_MTU);
        return;
    }
    uint16_t id = k.ip_id++;
    for (int at = 0; at < inner_len; at += piece) {
        int n = inner_len - at < piece ? inner_len - at : piece;
        ipip_head(k.frame, *dst_mac, *src_mac, src, g.ipaddr, tos, id, false, at,
                  at + n < inner_len, n);
        send_parts(t, slot, in, k.frame, inner + at, n);
    }
}

} // namespace trv
