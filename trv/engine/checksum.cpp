#include "trv/engine/checksum.hpp"

#include "trv/common/byteorder.hpp"

namespace trv {

bool csum_ip_header(unsigned char *header, int length) {
    if (length < 20) return false;
    int hlen = (header[0] & 0x0f) * 4;
    if (hlen < 20 || hlen > length) return false;
    put16(header + 10, 0);
    put16(header + 10, csum_finish(csum_add(0, header, hlen)));
    return true;
}

bool csum_vrrp(unsigned char *message, int count, int length) {
    if (length < 16 || count < 0 || count > (length - 16) / 4) return false;
    put16(message + 6, 0);
    put16(message + 6, csum_finish(csum_add(0, message, 16 + 4 * count)));
    return true;
}

// Subtracting a word in ones' complement arithmetic is adding its complement
// (RFC 1624, equation 3): HC' = ~(~HC + ~m + m').
bool csum_complete_l4(unsigned char *f, int length) {
    if (length < 34 || f[12] != 0x08 || f[13] != 0x00 || (f[14] >> 4) != 4) return false;
    int ihl = (f[14] & 0x0f) * 4;
    int total = f[16] << 8 | f[17];
    if (ihl < 20 || total < ihl || 14 + total > length) return false;
    if (((f[20] & 0x3f) | f[21]) != 0) return false; // MF or an offset: a fragment
    int proto = f[23];
    int at = proto == 6 ? 16 : proto == 17 ? 6 : -1;
    int l4len = total - ihl;
    if (at < 0 || l4len < at + 2) return false;
    unsigned char *l4 = f + 14 + ihl;
    l4[at] = l4[at + 1] = 0;
    uint32_t sum = csum_add(0, f + 26, 8); // source and destination
    sum += static_cast<uint32_t>(proto) + static_cast<uint32_t>(l4len);
    sum = csum_add(sum, l4, l4len);
    uint16_t c = csum_finish(sum);
    if (proto == 17 && c == 0) c = 0xffff; // 0 would say "no checksum"
    l4[at] = static_cast<unsigned char>(c >> 8);
    l4[at + 1] = static_cast<unsigned char>(c);
    return true;
}

} // namespace trv
