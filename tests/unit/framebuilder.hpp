// Test frames in a few lines, and a checksum check that shares no code with
// the daemon's, so that both cannot be wrong the same way.
//
//   Bytes f = FrameBuilder().eth("02:00:00:00:01:07", "06:00:0a:00:00:0a")
//                 .ip("10.1.0.7", "10.0.0.10").tcp(40000, 80).payload(33).build();
#pragma once

#include "trv/common/wire_types.hpp"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace trv::test {

using Bytes = std::vector<unsigned char>;

// Every frame waiting at `peer`, the test's end of a fake interface: what
// the daemon sent there since the last look.
inline std::vector<Bytes> frames_sent(int peer) {
    std::vector<Bytes> frames;
    std::vector<unsigned char> buf(65536);
    for (ssize_t n; (n = recv(peer, buf.data(), buf.size(), MSG_DONTWAIT)) > 0;)
        frames.emplace_back(buf.begin(), buf.begin() + n);
    return frames;
}

inline IP4ADDR ip4(const char *text) {
    unsigned a, b, c, d;
    if (sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d) != 4) throw std::invalid_argument(text);
    return IP4ADDR{{uint8_t(a), uint8_t(b), uint8_t(c), uint8_t(d)}};
}

inline ETHADDR mac(const char *text) {
    unsigned m[6];
    if (sscanf(text, "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]) != 6)
        throw std::invalid_argument(text);
    ETHADDR e;
    for (int i = 0; i < 6; ++i) e.b[i] = uint8_t(m[i]);
    return e;
}

// "ff ff 08 00" and the like; white space between bytes is optional.
inline Bytes hex(const char *text) {
    Bytes out;
    std::string digits;
    for (const char *p = text; *p; ++p)
        if (!isspace(static_cast<unsigned char>(*p))) digits += *p;
    if (digits.size() % 2) throw std::invalid_argument(text);
    for (size_t i = 0; i < digits.size(); i += 2)
        out.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// RFC 1071, written the plain way: 16-bit words, a wide sum, carries folded
// until none is left.
inline uint16_t ref_checksum(const unsigned char *p, size_t n, uint64_t sum = 0) {
    for (size_t i = 0; i < n; ++i) sum += (i % 2 == 0) ? uint64_t(p[i]) << 8 : p[i];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

inline uint64_t ref_pseudo_sum(const unsigned char *ip, int proto, size_t len) {
    uint64_t sum = 0;
    for (int i = 12; i < 20; i += 2) sum += ip[i] << 8 | ip[i + 1];
    return sum + proto + len;
}

// The names of the checksums of an IPv4 frame that do not verify ("ip",
// "icmp", "tcp", "udp"), separated by blanks; "" when all do. A UDP checksum of
// 0 means none. Only the datagram counts (not the Ethernet padding); a fragment
// after the first has no transport header to check.
inline std::string bad_checksums(const Bytes &f) {
    if (f.size() < 34) return "short";
    const unsigned char *ip = f.data() + 14;
    size_t hlen = (ip[0] & 15) * 4u, total = size_t(ip[2] << 8 | ip[3]);
    if (14 + total > f.size() || total < hlen) return "length";
    std::string bad;
    if (ref_checksum(ip, hlen) != 0) bad += " ip";
    if ((ip[6] & 0x1f) != 0 || ip[7] != 0) return bad.empty() ? "" : bad.substr(1);
    const unsigned char *l4 = ip + hlen;
    size_t l4len = total - hlen;
    if (ip[9] == 1 && ref_checksum(l4, l4len) != 0) bad += " icmp";
    if (ip[9] == 6 && ref_checksum(l4, l4len, ref_pseudo_sum(ip, 6, l4len)) != 0) bad += " tcp";
    if (ip[9] == 17 && (l4[6] | l4[7]) != 0 &&
        ref_checksum(l4, l4len, ref_pseudo_sum(ip, 17, l4len)) != 0)
        bad += " udp";
    return bad.empty() ? "" : bad.substr(1);
}

// The datagram an ICMP error frame quotes, as a frame of its own (an
// Ethernet header of zeros and 08 00), so that bad_checksums can check it
// when the quote holds all of it.
inline Bytes quoted(const Bytes &error) {
    size_t at = 14 + (error[14] & 15) * 4u + 8;
    Bytes f(14, 0);
    f[12] = 0x08;
    f.insert(f.end(), error.begin() + static_cast<long>(at), error.end());
    return f;
}

// Shorthand for the field readers of the tests.
inline std::string ip_text(const Bytes &f, size_t at) {
    char s[16];
    snprintf(s, sizeof s, "%d.%d.%d.%d", f[at], f[at + 1], f[at + 2], f[at + 3]);
    return s;
}

// Builds a frame with correct lengths and checksums; anything not set is zero
// or a usual value. Payload bytes follow a fixed pattern, so two builders with
// the same calls give the same bytes.
class FrameBuilder {
  public:
    FrameBuilder &eth(const char *dst, const char *src) {
        dst_mac = mac(dst);
        src_mac = mac(src);
        return *this;
    }
    FrameBuilder &ethertype(uint16_t type) {
        eth_type = type;
        return *this;
    }
    FrameBuilder &ip(IP4ADDR src, IP4ADDR dst) {
        src_ip = src;
        dst_ip = dst;
        return *this;
    }
    FrameBuilder &ip(const char *src, const char *dst) { return ip(ip4(src), ip4(dst)); }
    FrameBuilder &ttl(int value) {
        ip_ttl = value;
        return *this;
    }
    // IP options of `words` x 4 bytes (no-operation options).
    FrameBuilder &ip_options(int words) {
        option_words = words;
        return *this;
    }
    // Offset in units of 8 bytes; a fragment after the first carries only data.
    FrameBuilder &ip_id(uint16_t id) {
        ident = id;
        return *this;
    }
    FrameBuilder &fragment(int offset, bool more) {
        frag = (more ? 0x2000 : 0) | offset;
        return *this;
    }
    FrameBuilder &tcp(uint16_t sport, uint16_t dport, uint32_t seq = 1000, uint32_t ack = 2000,
                      uint8_t flags = 0x18) {
        proto = 6;
        l4 = {uint8_t(sport >> 8),
              uint8_t(sport),
              uint8_t(dport >> 8),
              uint8_t(dport),
              uint8_t(seq >> 24),
              uint8_t(seq >> 16),
              uint8_t(seq >> 8),
              uint8_t(seq),
              uint8_t(ack >> 24),
              uint8_t(ack >> 16),
              uint8_t(ack >> 8),
              uint8_t(ack),
              0x50,
              flags,
              0x72,
              0x10,
              0,
              0,
              0,
              0};
        return *this;
    }
    FrameBuilder &udp(uint16_t sport, uint16_t dport) {
        proto = 17;
        l4 = {uint8_t(sport >> 8), uint8_t(sport), uint8_t(dport >> 8), uint8_t(dport), 0, 0, 0, 0};
        return *this;
    }
    FrameBuilder &no_udp_checksum() {
        udp_checksum = false;
        return *this;
    }
    // For an error, the four bytes of id and seq are its unused word, or the
    // next-hop MTU of "fragmentation needed" in seq; its payload the quote.
    FrameBuilder &icmp(uint8_t type, uint16_t id, uint16_t seq, uint8_t code = 0) {
        proto = 1;
        l4 = {type, code, 0, 0, uint8_t(id >> 8), uint8_t(id), uint8_t(seq >> 8), uint8_t(seq)};
        return *this;
    }
    // Any other IP protocol, without a transport header.
    FrameBuilder &protocol(int number) {
        proto = number;
        l4.clear();
        return *this;
    }
    FrameBuilder &payload(int n) {
        data.clear();
        for (int i = 0; i < n; ++i) data.push_back(uint8_t(i * 7 + 3));
        return *this;
    }
    FrameBuilder &payload(const Bytes &bytes) {
        data = bytes;
        return *this;
    }
    // Ethernet padding after the datagram up to a frame of `length` bytes.
    FrameBuilder &pad_to(size_t length) {
        frame_length = length;
        return *this;
    }

    Bytes build() const {
        Bytes f(dst_mac.b, dst_mac.b + 6);
        f.insert(f.end(), src_mac.b, src_mac.b + 6);
        f.push_back(uint8_t(eth_type >> 8));
        f.push_back(uint8_t(eth_type));
        size_t hlen = 20 + 4 * size_t(option_words);
        size_t total = hlen + l4.size() + data.size();
        Bytes ip = {uint8_t(0x40 | hlen / 4),
                    0,
                    uint8_t(total >> 8),
                    uint8_t(total),
                    uint8_t(ident >> 8),
                    uint8_t(ident),
                    uint8_t(frag >> 8),
                    uint8_t(frag),
                    uint8_t(ip_ttl),
                    uint8_t(proto),
                    0,
                    0};
        ip.insert(ip.end(), src_ip.b, src_ip.b + 4);
        ip.insert(ip.end(), dst_ip.b, dst_ip.b + 4);
        ip.resize(hlen, 0x01);
        uint16_t c = ref_checksum(ip.data(), hlen);
        ip[10] = uint8_t(c >> 8);
        ip[11] = uint8_t(c);
        Bytes seg = l4;
        seg.insert(seg.end(), data.begin(), data.end());
        // A bare protocol number with a payload has no UDP header to fill.
        if (proto == 17 && l4.size() >= 8) {
            seg[4] = uint8_t(seg.size() >> 8);
            seg[5] = uint8_t(seg.size());
        }
        int at = proto == 6 ? 16 : proto == 17 ? 6 : proto == 1 ? 2 : -1;
        if (at >= 0 && !l4.empty() && (proto != 17 || udp_checksum)) {
            uint64_t start = proto == 1 ? 0 : ref_pseudo_sum(ip.data(), proto, seg.size());
            c = ref_checksum(seg.data(), seg.size(), start);
            if (proto == 17 && c == 0) c = 0xffff;
            seg[at] = uint8_t(c >> 8);
            seg[at + 1] = uint8_t(c);
        }
        f.insert(f.end(), ip.begin(), ip.end());
        f.insert(f.end(), seg.begin(), seg.end());
        if (f.size() < frame_length) f.resize(frame_length, 0);
        return f;
    }

  private:
    ETHADDR dst_mac = mac("02:00:00:00:00:02"), src_mac = mac("02:00:00:00:00:01");
    uint16_t eth_type = 0x0800;
    IP4ADDR src_ip = ip4("10.0.0.1"), dst_ip = ip4("10.0.0.2");
    int ip_ttl = 64;
    int option_words = 0;
    int frag = 0x4000;
    uint16_t ident = 0x1234;
    int proto = 0;
    Bytes l4;
    bool udp_checksum = true;
    Bytes data;
    size_t frame_length = 0;
};

} // namespace trv::test
