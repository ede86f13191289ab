// Addresses as they appear on the wire: bytes in network order, compared and
// copied without conversion.
#pragma once

#include <cstdint>
#include <cstring>

namespace trv {

struct IP4ADDR {
    uint8_t b[4] = {};
    bool is_zero() const { return (b[0] | b[1] | b[2] | b[3]) == 0; }
    bool is_any() const { return (b[0] & b[1] & b[2] & b[3]) == 0xff; }
    friend bool operator==(const IP4ADDR &x, const IP4ADDR &y) { return memcmp(x.b, y.b, 4) == 0; }
};

struct ETHADDR {
    uint8_t b[6] = {};
    friend bool operator==(const ETHADDR &x, const ETHADDR &y) { return memcmp(x.b, y.b, 6) == 0; }
};

// The address or MAC at `p` in a frame, whose length the caller checked.
inline IP4ADDR ip4_at(const unsigned char *p) {
    IP4ADDR a;
    memcpy(a.b, p, 4);
    return a;
}
inline ETHADDR eth_at(const unsigned char *p) {
    ETHADDR m;
    memcpy(m.b, p, 6);
    return m;
}

// A 16-bit wire value (port, identifier) kept in network byte order.
using be16 = uint16_t;

} // namespace trv
