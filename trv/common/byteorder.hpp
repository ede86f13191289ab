// Big-endian loads and stores for wire fields. Frames are byte arrays with no
// alignment guarantee, so fields are assembled byte by byte; compilers turn
// these into a single load or store with a byte swap.
#pragma once

#include <cstdint>

namespace trv {

constexpr void put16(unsigned char *p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

constexpr void put32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

constexpr uint16_t get16(const unsigned char *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

constexpr uint32_t get32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

} // namespace trv
