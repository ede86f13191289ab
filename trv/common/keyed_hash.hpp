// A keyed hash for tables that outside traffic fills: without the key, a
// sender cannot choose addresses that all land in one bucket.
#pragma once

#include <cstdint>

namespace trv {

struct HASHKEY {
    uint64_t k0 = 0, k1 = 0;
};

// A key drawn from the kernel's random source once per process.
HASHKEY process_hash_key();
// A key drawn anew at each call, for a table that keeps its own.
HASHKEY fresh_hash_key();

// SipHash-1-3 of one 64-bit word.
inline uint64_t keyed_hash(const HASHKEY &key, uint64_t m) {
    uint64_t v0 = key.k0 ^ 0x736f6d6570736575ULL, v1 = key.k1 ^ 0x646f72616e646f6dULL;
    uint64_t v2 = key.k0 ^ 0x6c7967656e657261ULL, v3 = key.k1 ^ 0x7465646279746573ULL;
    auto rotl = [](uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
    auto round = [&] {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    };
    v3 ^= m;
    round();
    v0 ^= m;
    const uint64_t last = uint64_t{8} << 56; // the message length in the last block
    v3 ^= last;
    round();
    v0 ^= last;
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
}

} // namespace trv
