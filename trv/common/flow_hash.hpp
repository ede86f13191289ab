// A seeded 64-bit hash for choices that several balancer nodes must make
// alike from their configuration alone: no per-process key, no dependence on
// the host's byte order. Not for tables that outside traffic fills (see
// keyed_hash.hpp): the seed is configuration, so an outsider may know it.
#pragma once

#include <cstdint>

namespace trv {

// Every input bit reaches every output bit: two multiply-xorshift steps.
inline uint64_t mix64(uint64_t x) {
    x ^= x >> 31;
    x *= 0x7fb5d329728ea185ULL;
    x ^= x >> 27;
    x *= 0x81dadef4bc2dd44dULL;
    x ^= x >> 33;
    return x;
}

// `key` under `seed`; `round` draws independent values for one key.
inline uint64_t flow_hash(uint64_t seed, uint64_t key, uint64_t round) {
    uint64_t h = mix64(seed ^ 0x6a09e667f3bcc909ULL) ^ (round * 0x9e3779b97f4a7c15ULL);
    return mix64(h ^ mix64(key + h));
}

// A uniform value below n from the high half of h, without a division.
inline uint32_t hash_below(uint64_t h, uint32_t n) {
    return static_cast<uint32_t>(((h >> 32) * n) >> 32);
}

} // namespace trv
