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
void csum_adjust(unsigned char *field, const unsigned char *old, int oldlen,
                 const unsigned char *now, int nowlen) {
    uint32_t sum = static_cast<uint16_t>(~get16(field));
    int i = 0;
    for (; i + 1 < oldlen; i += 2) sum += static_cast<uint16_t>(~get16(old + i));
    if (i < oldlen) sum += static_cast<uint16_t>(~(old[i] << 8));
    sum = csum_add(sum, now, nowlen);
    put16(field, csum_finish(sum));
}

} // namespace trv
