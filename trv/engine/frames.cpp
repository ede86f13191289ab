#include "trv/engine/frames.hpp"

#include "trv/common/byteorder.hpp"
#include "trv/engine/checksum.hpp"
#include "trv/engine/frame_view.hpp"

#include <array>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace trv {

namespace {

constexpr int ETH_HLEN = 14;
constexpr int IP_HLEN = 20;
constexpr int IP = ETH_HLEN; // offset of the IP header in the frames built here
constexpr int L4 = ETH_HLEN + IP_HLEN;
constexpr int PROTO_ICMP = 1;
constexpr int PROTO_TCP = 6;
constexpr int PROTO_UDP = 17;

template <size_t N>
using Frame = std::array<unsigned char, N>;

template <size_t N>
constexpr void fill(Frame<N> &f, int offset, std::initializer_list<unsigned char> bytes) {
    for (unsigned char b : bytes) f[offset++] = b;
}

// An IPv4 header with DF set, TTL 64 and every per-frame field (identification,
// checksum, addresses) zero.
template <size_t N>
constexpr void fill_ip(Frame<N> &f, unsigned char tos, uint16_t total, unsigned char proto) {
    fill(f, 12, {0x08, 0x00});
    fill(f, IP,
         {0x45, tos, static_cast<unsigned char>(total >> 8), static_cast<unsigned char>(total), 0,
          0, 0x40, 0x00, 64, proto});
}

// The templates hold every constant byte. A builder's buffer starts as its
// template and each call overwrites all per-frame fields, so the template is
// never copied again. The checksums start from the template's sum, taken here
// with the per-frame fields at zero, and add only what the call patches.

constexpr Frame<ARP_REQUEST_LEN> ARP_REQUEST_TEMPLATE = [] {
    Frame<ARP_REQUEST_LEN> f{};
    fill(f, 0, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
    fill(f, 12, {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01});
    return f;
}();

// The trailer brings the reply to the Ethernet minimum; zero bytes, as
// padding usually is.
constexpr Frame<ARP_REPLY_LEN> ARP_REPLY_TEMPLATE = [] {
    Frame<ARP_REPLY_LEN> f{};
    fill(f, 12, {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x02});
    return f;
}();

constexpr Frame<ICMP_ECHO_LEN> ICMP_ECHO_TEMPLATE = [] {
    Frame<ICMP_ECHO_LEN> f{};
    fill_ip(f, 0, ICMP_ECHO_LEN - ETH_HLEN, PROTO_ICMP);
    f[L4] = 8;
    fill(f, L4 + 8, {0x62, 0xA9, 0x14, 0x42, 0x36, 0xF4, 0x03, 0x00});
    for (int i = L4 + 16; i < ICMP_ECHO_LEN; ++i)
        f[i] = static_cast<unsigned char>(0x08 + i - (L4 + 16));
    return f;
}();

constexpr Frame<AGENT_QUERY_LEN> AGENT_QUERY_TEMPLATE = [] {
    Frame<AGENT_QUERY_LEN> f{};
    fill_ip(f, 0, AGENT_QUERY_LEN - ETH_HLEN, PROTO_UDP);
    fill(f, IP + 4, {0x35, 0x8A});
    fill(f, L4 + 4, {0x00, 10});
    return f;
}();

constexpr Frame<TCP_SYN_LEN> TCP_SYN_TEMPLATE = [] {
    Frame<TCP_SYN_LEN> f{};
    fill_ip(f, 0x10, TCP_SYN_LEN - ETH_HLEN, PROTO_TCP);
    fill(f, L4 + 12, {0xA0, 0x02, 0x16, 0xD0}); // header length 40, SYN, window 5840
    fill(f, L4 + 20, {0x02, 0x04, 0x05, 0xB4, 0x04, 0x02, 0x08, 0x0A});
    fill(f, L4 + 36, {0x01, 0x03, 0x03, 0x00});
    return f;
}();

template <unsigned char Flags>
constexpr Frame<TCP_ACK_LEN> TCP_ACK_TEMPLATE = [] {
    Frame<TCP_ACK_LEN> f{};
    fill_ip(f, 0, TCP_ACK_LEN - ETH_HLEN, PROTO_TCP);
    fill(f, L4 + 12, {0x80, Flags, 0x05, 0xB4}); // header length 32, window 1460
    fill(f, L4 + 20, {0x01, 0x01, 0x08, 0x0A});
    return f;
}();

template <size_t N>
constexpr uint32_t ip_header_sum(const Frame<N> &f) {
    return csum_add(0, f.data() + IP, IP_HLEN);
}

// The TCP sum includes the pseudo header's protocol and length; its addresses
// are added per frame.
template <size_t N>
constexpr uint32_t tcp_sum(const Frame<N> &f) {
    return csum_add(static_cast<uint32_t>(PROTO_TCP + N - L4), f.data() + L4,
                    static_cast<int>(N - L4));
}

constexpr uint32_t ICMP_ECHO_IP_SUM = ip_header_sum(ICMP_ECHO_TEMPLATE);
constexpr uint32_t ICMP_ECHO_SUM = csum_add(0, ICMP_ECHO_TEMPLATE.data() + L4, ICMP_ECHO_LEN - L4);
constexpr uint32_t AGENT_QUERY_IP_SUM = ip_header_sum(AGENT_QUERY_TEMPLATE);
constexpr uint32_t TCP_SYN_IP_SUM = ip_header_sum(TCP_SYN_TEMPLATE);
constexpr uint32_t TCP_SYN_SUM = tcp_sum(TCP_SYN_TEMPLATE);
constexpr uint32_t TCP_ACK_IP_SUM = ip_header_sum(TCP_ACK_TEMPLATE<0x10>);
constexpr uint32_t TCP_ACK_SUM = tcp_sum(TCP_ACK_TEMPLATE<0x10>);
constexpr uint32_t TCP_FINACK_SUM = tcp_sum(TCP_ACK_TEMPLATE<0x11>);

Frame<ARP_REQUEST_LEN> arp_request_frame = ARP_REQUEST_TEMPLATE;
Frame<ARP_REPLY_LEN> arp_reply_frame = ARP_REPLY_TEMPLATE;
Frame<ICMP_ECHO_LEN> icmp_echo_frame = ICMP_ECHO_TEMPLATE;
Frame<AGENT_QUERY_LEN> agent_query_frame = AGENT_QUERY_TEMPLATE;
Frame<TCP_SYN_LEN> tcp_syn_frame = TCP_SYN_TEMPLATE;
Frame<TCP_ACK_LEN> tcp_ack_frame = TCP_ACK_TEMPLATE<0x10>;
Frame<TCP_ACK_LEN> tcp_finack_frame = TCP_ACK_TEMPLATE<0x11>;

void put_mac(unsigned char *p, const ETHADDR &mac) {
    memcpy(p, mac.b, 6);
}
void put_ip(unsigned char *p, IP4ADDR ip) {
    memcpy(p, ip.b, 4);
}

// MACs, addresses and IP checksum of a built IPv4 frame; returns the sum of
// the two addresses, which the TCP pseudo header needs as well.
uint32_t put_ip_frame(unsigned char *f, uint32_t ip_sum, const ETHADDR &src_mac, IP4ADDR src_ip,
                      const ETHADDR &dst_mac, IP4ADDR dst_ip) {
    put_mac(f, dst_mac);
    put_mac(f + 6, src_mac);
    put_ip(f + IP + 12, src_ip);
    put_ip(f + IP + 16, dst_ip);
    uint32_t addr_sum = csum_add(csum_add(0, src_ip.b, 4), dst_ip.b, 4);
    put16(f + IP + 10, csum_finish(ip_sum + addr_sum));
    return addr_sum;
}

template <size_t N>
const unsigned char *build_tcp(Frame<N> &f, uint32_t ip_sum, uint32_t tcp_sum, uint16_t &ip_id,
                               const ETHADDR &src_mac, IP4ADDR src_ip, uint16_t src_port,
                               const ETHADDR &dst_mac, IP4ADDR dst_ip, uint16_t dst_port,
                               uint32_t sequence, uint32_t acknowledgement, uint32_t tsval,
                               uint32_t tsecr, int ts_offset) {
    unsigned char *p = f.data();
    uint16_t id = ip_id++;
    put16(p + IP + 4, id);
    uint32_t addr_sum = put_ip_frame(p, ip_sum + id, src_mac, src_ip, dst_mac, dst_ip);
    unsigned char *tcp = p + L4;
    put16(tcp, src_port);
    put16(tcp + 2, dst_port);
    put32(tcp + 4, sequence);
    put32(tcp + 8, acknowledgement);
    put32(tcp + ts_offset, tsval);
    put32(tcp + ts_offset + 4, tsecr);
    // The ports, numbers and timestamps patched above, read back as words.
    uint32_t sum = tcp_sum + addr_sum;
    sum = csum_add(sum, tcp, 12);
    sum = csum_add(sum, tcp + ts_offset, 8);
    put16(tcp + 16, csum_finish(sum));
    return p;
}

// The located headers of a received IPv4 frame. Every pointer lies inside the
// frame and the datagram; `l4` is null when the frame carries no transport
// header (a fragment other than the first).
struct Ip4Frame {
    unsigned char *ip = nullptr;
    unsigned char *l4 = nullptr;
    int l4len = 0; // transport bytes present in both frame and datagram
    int proto = 0;
    unsigned char *l4_csum = nullptr; // TCP and UDP only
    bool udp = false;
    bool echo = false; // an ICMP echo request or reply, whose identifier is its port
};

// The headers the parser found, as pointers; false for a frame that is not
// IPv4 or whose TCP or UDP header does not fit.
bool locate(const FrameView &f, Ip4Frame &v) {
    if (!f.ipv4) return false;
    v.ip = f.frame + FRAME_IP_AT;
    v.proto = f.proto;
    if (f.later_fragment) return true;
    v.l4 = f.frame + f.l4;
    v.l4len = f.l4_len;
    if (v.proto == PROTO_TCP) {
        if (v.l4len < 20) return false;
        v.l4_csum = v.l4 + 16;
    } else if (v.proto == PROTO_UDP) {
        if (v.l4len < 8) return false;
        v.l4_csum = v.l4 + 6;
        v.udp = true;
    } else if (v.proto == PROTO_ICMP) {
        v.echo = v.l4len >= 8 && (v.l4[0] == 0 || v.l4[0] == 8);
    }
    return true;
}

// csum_adjust for a run of a constant, even number of bytes, written out word
// by word: the generic loop does not unroll, and every rewrite of a
// forwarded frame runs this two to four times.
template <int N>
void adjust(unsigned char *field, const unsigned char *old, const unsigned char *now) {
    static_assert(N > 0 && N % 2 == 0);
    uint32_t sum = static_cast<uint16_t>(~get16(field));
    [&]<size_t... W>(std::index_sequence<W...>) {
        ((sum += static_cast<uint16_t>(~get16(old + 2 * W)) + uint32_t{get16(now + 2 * W)}), ...);
    }
    (std::make_index_sequence<N / 2>{});
    put16(field, csum_finish(sum));
}

// Keeps the transport checksum right after covered bytes changed (ports, or
// addresses through the pseudo header). A UDP checksum of 0 means the sender
// computed none; adjusting it would make the receiver check a sum that was
// never there and drop the datagram. A computed UDP checksum of 0 is sent as
// 0xFFFF, which is the same value in ones' complement. The length is a
// constant of each caller, so that the update unrolls.
template <int n>
void adjust_transport(const Ip4Frame &v, const unsigned char *old, const unsigned char *now) {
    if (!v.l4_csum) return;
    if (v.udp && get16(v.l4_csum) == 0) return;
    adjust<n>(v.l4_csum, old, now);
    if (v.udp && get16(v.l4_csum) == 0) put16(v.l4_csum, 0xffff);
}

void set_ip(const Ip4Frame &v, unsigned char *field, IP4ADDR ip) {
    unsigned char old[4];
    memcpy(old, field, 4);
    adjust<4>(v.ip + 10, old, ip.b);
    adjust_transport<4>(v, old, ip.b);
    memcpy(field, ip.b, 4);
}

// offset 0: source port, 2: destination port. An echo's identifier takes
// the place of either; the ICMP checksum covers no addresses, only it. The
// view's copy follows the bytes.
void set_port(FrameView &f, const Ip4Frame &v, int offset, be16 port) {
    if (!v.l4_csum && !v.echo) return;
    unsigned char *field = v.echo ? v.l4 + 4 : v.l4 + offset;
    unsigned char old[2], now[2];
    memcpy(old, field, 2);
    memcpy(now, &port, 2);
    if (v.echo) {
        adjust<2>(v.l4 + 2, old, now);
        f.icmp_id = port;
    } else {
        adjust_transport<2>(v, old, now);
        (offset == 0 ? f.sport : f.dport) = port;
    }
    memcpy(field, now, 2);
}

// An address and a port of a TCP or UDP datagram changed together, as the
// balancing rewrites do: the transport checksum takes both in one update,
// which gives the same bytes as two.
void set_ip_port(const Ip4Frame &v, unsigned char *ip_field, IP4ADDR ip, unsigned char *port_field,
                 be16 port) {
    unsigned char old[6], now[6];
    memcpy(old, ip_field, 4);
    memcpy(old + 4, port_field, 2);
    memcpy(now, ip.b, 4);
    memcpy(now + 4, &port, 2);
    adjust<4>(v.ip + 10, old, now);
    adjust_transport<6>(v, old, now);
    memcpy(ip_field, now, 4);
    memcpy(port_field, now + 4, 2);
}

bool to_target(FrameView &f, IP4ADDR target_ip, const be16 *target_port, bool dsr,
               const ETHADDR *target_mac, const ETHADDR *src_mac) {
    Ip4Frame v;
    if (!target_mac || !locate(f, v)) return false;
    if (!dsr && target_port && v.l4_csum) {
        set_ip_port(v, v.ip + 16, target_ip, v.l4 + 2, *target_port);
        f.dst = target_ip;
        f.dport = *target_port;
    } else {
        if (!dsr) {
            set_ip(v, v.ip + 16, target_ip);
            f.dst = target_ip;
        }
        if (target_port) set_port(f, v, 2, *target_port);
    }
    put_mac(f.frame, *target_mac);
    if (src_mac) put_mac(f.frame + 6, *src_mac);
    return true;
}

bool from_target(FrameView &f, IP4ADDR own_ip, const be16 *own_port, const ETHADDR *own_mac,
                 const ETHADDR *dst_mac) {
    Ip4Frame v;
    if (!locate(f, v)) return false;
    if (own_mac && own_port && v.l4_csum) {
        set_ip_port(v, v.ip + 12, own_ip, v.l4, *own_port);
        f.src = own_ip;
        f.sport = *own_port;
        put_mac(f.frame + 6, *own_mac);
    } else {
        if (own_mac) {
            set_ip(v, v.ip + 12, own_ip);
            f.src = own_ip;
            put_mac(f.frame + 6, *own_mac);
        }
        if (own_port) set_port(f, v, 0, *own_port);
    }
    if (!dst_mac) return false;
    put_mac(f.frame, *dst_mac);
    return true;
}

// The parts of an ICMP error: the outer frame and the quoted datagram.
struct IcmpError {
    Ip4Frame outer;
    unsigned char *quote = nullptr;    // the quoted IP header
    unsigned char *quote_l4 = nullptr; // its transport bytes; null for a later fragment
    int quote_l4len = 0;
    int proto = 0;
    bool ports = false;
};

bool icmp_error_type(int type) {
    return type == 3 || type == 11 || type == 12;
}

// Every field read later lies inside what is checked here: the ICMP header,
// the quoted IP header as long as it says, and 8 bytes after it.
IcmpKind locate_error(const FrameView &f, IcmpError &e) {
    Ip4Frame &v = e.outer;
    if (!locate(f, v) || v.proto != PROTO_ICMP || !v.l4 || v.l4len < 1 || !icmp_error_type(v.l4[0]))
        return IcmpKind::OTHER;
    constexpr int ICMP_HLEN = 8;
    if (v.l4len < ICMP_HLEN + IP_HLEN) return IcmpKind::TRUNCATED;
    unsigned char *q = v.l4 + ICMP_HLEN;
    int room = v.l4len - ICMP_HLEN;
    int qhlen = (q[0] & 0x0f) * 4;
    if ((q[0] >> 4) != 4 || qhlen < IP_HLEN || room < qhlen + 8) return IcmpKind::TRUNCATED;
    e.quote = q;
    e.proto = q[9];
    if ((get16(q + 6) & 0x1fff) != 0) return IcmpKind::ERROR;
    e.quote_l4 = q + qhlen;
    e.quote_l4len = room - qhlen;
    e.ports = e.proto == PROTO_TCP || e.proto == PROTO_UDP ||
              (e.proto == PROTO_ICMP && (e.quote_l4[0] == 0 || e.quote_l4[0] == 8));
    return IcmpKind::ERROR;
}

// The quoted transport checksum that covers a changed port (or identifier)
// or, with `address`, a changed address through the pseudo header; null when
// the quote does not hold it or it covers no such thing. A UDP checksum of 0
// is none.
unsigned char *quote_checksum(const IcmpError &e, bool address) {
    if (!e.quote_l4) return nullptr;
    if (e.proto == PROTO_TCP) return e.quote_l4len >= 18 ? e.quote_l4 + 16 : nullptr;
    if (e.proto == PROTO_UDP) return get16(e.quote_l4 + 6) != 0 ? e.quote_l4 + 6 : nullptr;
    if (e.proto == PROTO_ICMP && !address) return e.quote_l4 + 2;
    return nullptr;
}

// Bytes of the ICMP message replaced, its checksum updated.
void icmp_put(const IcmpError &e, unsigned char *field, const unsigned char *now, int n) {
    csum_adjust(e.outer.l4 + 2, field, n, now, n);
    memcpy(field, now, n);
}

// A checksum inside the quote after covered bytes changed from `old` to
// `now`: it is updated, and the ICMP checksum with it.
void quote_adjust(const IcmpError &e, unsigned char *csum, const unsigned char *old,
                  const unsigned char *now, int n) {
    const unsigned char before[2] = {csum[0], csum[1]};
    csum_adjust(csum, old, n, now, n);
    // 0 and 0xFFFF are the same ones' complement value: the ICMP sum holds.
    if (e.proto == PROTO_UDP && get16(csum) == 0) put16(csum, 0xffff);
    csum_adjust(e.outer.l4 + 2, before, 2, csum, 2);
}

void set_quote_ip(const IcmpError &e, unsigned char *field, IP4ADDR ip) {
    unsigned char old[4];
    memcpy(old, field, 4);
    icmp_put(e, field, ip.b, 4);
    quote_adjust(e, e.quote + 10, old, ip.b, 4);
    if (unsigned char *c = quote_checksum(e, true)) quote_adjust(e, c, old, ip.b, 4);
}

// offset 0: source port, 2: destination port; an echo's identifier either way.
void set_quote_port(const IcmpError &e, int offset, be16 port) {
    if (!e.ports) return;
    unsigned char *field = e.quote_l4 + (e.proto == PROTO_ICMP ? 4 : offset);
    unsigned char old[2], now[2];
    memcpy(old, field, 2);
    memcpy(now, &port, 2);
    icmp_put(e, field, now, 2);
    if (unsigned char *c = quote_checksum(e, false)) quote_adjust(e, c, old, now, 2);
}

} // namespace

const unsigned char *frame_arp_request(const ETHADDR &src_mac, IP4ADDR target_ip,
                                       IP4ADDR sender_ip) {
    unsigned char *f = arp_request_frame.data();
    put_mac(f + 6, src_mac);
    put_mac(f + 22, src_mac);
    put_ip(f + 28, sender_ip);
    put_ip(f + 38, target_ip);
    return f;
}

const unsigned char *frame_arp_reply(const ETHADDR &own_mac, IP4ADDR own_ip,
                                     const ETHADDR &asker_mac, IP4ADDR asker_ip) {
    unsigned char *f = arp_reply_frame.data();
    put_mac(f, asker_mac);
    put_mac(f + 6, own_mac);
    put_mac(f + 22, own_mac);
    put_ip(f + 28, own_ip);
    put_mac(f + 32, asker_mac);
    put_ip(f + 38, asker_ip);
    return f;
}

const unsigned char *frame_icmp_echo(const ETHADDR &src_mac, IP4ADDR src_ip, const ETHADDR &dst_mac,
                                     IP4ADDR dst_ip, uint16_t sequence, uint16_t identifier) {
    unsigned char *f = icmp_echo_frame.data();
    put_ip_frame(f, ICMP_ECHO_IP_SUM, src_mac, src_ip, dst_mac, dst_ip);
    put16(f + L4 + 4, identifier);
    put16(f + L4 + 6, sequence);
    put16(f + L4 + 2, csum_finish(ICMP_ECHO_SUM + identifier + sequence));
    return f;
}

// The reply reuses the request's buffer: a ping may be as long as the
// receive buffer, and nothing reads the request once it is answered.
bool frame_icmp_reply(FrameView &f) {
    Ip4Frame v;
    if (!locate(f, v) || v.proto != PROTO_ICMP || !v.l4) return false;
    unsigned char *ip = v.ip;
    // A fragmented request cannot be answered whole.
    if (f.more_fragments || v.l4len < 4 || v.l4[0] != 8) return false;
    unsigned char *frame = f.frame;
    unsigned char tmp[6];
    memcpy(tmp, frame, 6);
    memcpy(frame, frame + 6, 6);
    memcpy(frame + 6, tmp, 6);
    // Exchanging the addresses leaves the sum of the IP header as it is.
    memcpy(tmp, ip + 12, 4);
    memcpy(ip + 12, ip + 16, 4);
    memcpy(ip + 16, tmp, 4);
    std::swap(f.src, f.dst);
    const unsigned char old[2] = {8, v.l4[1]};
    const unsigned char now[2] = {0, v.l4[1]};
    csum_adjust(v.l4 + 2, old, 2, now, 2);
    v.l4[0] = 0;
    f.icmp_type = 0;
    return true;
}

bool frame_icmp_reply(unsigned char *frame, int length) {
    if (length < FRAME_ETH_LEN) return false;
    FrameView v;
    frame_parse(frame, length, v);
    return frame_icmp_reply(v);
}

const unsigned char *frame_agent_query(const ETHADDR &src_mac, IP4ADDR src_ip, uint16_t src_port,
                                       const ETHADDR &dst_mac, IP4ADDR dst_ip, uint16_t dst_port,
                                       uint16_t target) {
    unsigned char *f = agent_query_frame.data();
    put_ip_frame(f, AGENT_QUERY_IP_SUM, src_mac, src_ip, dst_mac, dst_ip);
    put16(f + L4, src_port);
    put16(f + L4 + 2, dst_port);
    put16(f + L4 + 8, target);
    return f;
}

const unsigned char *frame_tcp_syn(uint16_t &ip_id, const ETHADDR &src_mac, IP4ADDR src_ip,
                                   uint16_t src_port, const ETHADDR &dst_mac, IP4ADDR dst_ip,
                                   uint16_t dst_port, uint32_t sequence, uint32_t tsval) {
    return build_tcp(tcp_syn_frame, TCP_SYN_IP_SUM, TCP_SYN_SUM, ip_id, src_mac, src_ip, src_port,
                     dst_mac, dst_ip, dst_port, sequence, 0, tsval, 0, 28);
}

const unsigned char *frame_tcp_ack(uint16_t &ip_id, const ETHADDR &src_mac, IP4ADDR src_ip,
                                   uint16_t src_port, const ETHADDR &dst_mac, IP4ADDR dst_ip,
                                   uint16_t dst_port, uint32_t sequence, uint32_t acknowledgement,
                                   uint32_t tsval, uint32_t tsecr) {
    return build_tcp(tcp_ack_frame, TCP_ACK_IP_SUM, TCP_ACK_SUM, ip_id, src_mac, src_ip, src_port,
                     dst_mac, dst_ip, dst_port, sequence, acknowledgement, tsval, tsecr, 24);
}

const unsigned char *frame_tcp_finack(uint16_t &ip_id, const ETHADDR &src_mac, IP4ADDR src_ip,
                                      uint16_t src_port, const ETHADDR &dst_mac, IP4ADDR dst_ip,
                                      uint16_t dst_port, uint32_t sequence,
                                      uint32_t acknowledgement, uint32_t tsval, uint32_t tsecr) {
    return build_tcp(tcp_finack_frame, TCP_ACK_IP_SUM, TCP_FINACK_SUM, ip_id, src_mac, src_ip,
                     src_port, dst_mac, dst_ip, dst_port, sequence, acknowledgement, tsval, tsecr,
                     24);
}

// The entry points on a bare frame parse it first, for the callers outside
// the dispatcher (tests, tools) that hold no view.
namespace {
bool parsed(unsigned char *frame, int length, FrameView &v) {
    if (length < FRAME_ETH_LEN) return false;
    frame_parse(frame, length, v);
    return true;
}
} // namespace

bool rewrite_to_target(FrameView &f, IP4ADDR target_ip, bool dsr, const ETHADDR *target_mac,
                       const ETHADDR *src_mac) {
    return to_target(f, target_ip, nullptr, dsr, target_mac, src_mac);
}

bool rewrite_to_target_port(FrameView &f, IP4ADDR target_ip, be16 target_port, bool dsr,
                            const ETHADDR *target_mac, const ETHADDR *src_mac) {
    return to_target(f, target_ip, &target_port, dsr, target_mac, src_mac);
}

bool rewrite_from_target(FrameView &f, IP4ADDR own_ip, const ETHADDR *own_mac,
                         const ETHADDR *dst_mac) {
    return from_target(f, own_ip, nullptr, own_mac, dst_mac);
}

bool rewrite_from_target_port(FrameView &f, IP4ADDR own_ip, be16 own_port, const ETHADDR *own_mac,
                              const ETHADDR *dst_mac) {
    return from_target(f, own_ip, &own_port, own_mac, dst_mac);
}

bool rewrite_to_target(unsigned char *frame, int length, IP4ADDR target_ip, bool dsr,
                       const ETHADDR *target_mac, const ETHADDR *src_mac) {
    FrameView v;
    return parsed(frame, length, v) && to_target(v, target_ip, nullptr, dsr, target_mac, src_mac);
}

bool rewrite_to_target_port(unsigned char *frame, int length, IP4ADDR target_ip, be16 target_port,
                            bool dsr, const ETHADDR *target_mac, const ETHADDR *src_mac) {
    FrameView v;
    return parsed(frame, length, v) &&
           to_target(v, target_ip, &target_port, dsr, target_mac, src_mac);
}

bool rewrite_from_target(unsigned char *frame, int length, IP4ADDR own_ip, const ETHADDR *own_mac,
                         const ETHADDR *dst_mac) {
    FrameView v;
    return parsed(frame, length, v) && from_target(v, own_ip, nullptr, own_mac, dst_mac);
}

bool rewrite_from_target_port(unsigned char *frame, int length, IP4ADDR own_ip, be16 own_port,
                              const ETHADDR *own_mac, const ETHADDR *dst_mac) {
    FrameView v;
    return parsed(frame, length, v) && from_target(v, own_ip, &own_port, own_mac, dst_mac);
}

IcmpKind icmp_error_quote(const FrameView &f, IcmpQuote &quote) {
    IcmpError e;
    // Nothing is written: locating only reads through the pointers.
    IcmpKind kind = locate_error(f, e);
    if (kind != IcmpKind::ERROR) return kind;
    quote.src = ip4_at(e.quote + 12);
    quote.dst = ip4_at(e.quote + 16);
    quote.proto = e.proto;
    quote.ports = e.ports;
    quote.sport = quote.dport = 0;
    if (e.ports) {
        int at = e.proto == PROTO_ICMP ? 4 : 0;
        memcpy(&quote.sport, e.quote_l4 + at, 2);
        memcpy(&quote.dport, e.quote_l4 + (e.proto == PROTO_ICMP ? 4 : 2), 2);
    }
    return IcmpKind::ERROR;
}

IcmpKind icmp_error_quote(const unsigned char *frame, int length, IcmpQuote &quote) {
    FrameView v;
    // Nothing is written: the view only reads through its pointer.
    if (!parsed(const_cast<unsigned char *>(frame), length, v)) return IcmpKind::OTHER;
    return icmp_error_quote(v, quote);
}

bool rewrite_icmp_error(FrameView &f, const IcmpRewrite &w, const ETHADDR *dst_mac,
                        const ETHADDR *src_mac) {
    IcmpError e;
    if (locate_error(f, e) != IcmpKind::ERROR) return false;
    if (w.outer_src) {
        set_ip(e.outer, e.outer.ip + 12, *w.outer_src);
        f.src = *w.outer_src;
    }
    if (w.outer_dst) {
        set_ip(e.outer, e.outer.ip + 16, *w.outer_dst);
        f.dst = *w.outer_dst;
    }
    if (w.quote_src) set_quote_ip(e, e.quote + 12, *w.quote_src);
    if (w.quote_dst) set_quote_ip(e, e.quote + 16, *w.quote_dst);
    if (w.quote_sport) set_quote_port(e, 0, *w.quote_sport);
    if (w.quote_dport) set_quote_port(e, 2, *w.quote_dport);
    if (src_mac) put_mac(f.frame + 6, *src_mac);
    if (!dst_mac) return false;
    put_mac(f.frame, *dst_mac);
    return true;
}

bool rewrite_icmp_error(unsigned char *frame, int length, const IcmpRewrite &w,
                        const ETHADDR *dst_mac, const ETHADDR *src_mac) {
    FrameView v;
    return parsed(frame, length, v) && rewrite_icmp_error(v, w, dst_mac, src_mac);
}

} // namespace trv
