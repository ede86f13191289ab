// Where every MAC address lives: the interface slot its frames arrive on,
// and whether it belongs to a target.
#pragma once

#include "trv/common/keyed_hash.hpp"
#include "trv/common/pool.hpp"
#include "trv/common/wire_types.hpp"

#include <cstdint>
#include <memory>

namespace trv {

// A flood of made-up source MACs must not grow the table without end: far
// more than any real segment holds, after which the least recently seen
// entries make room.
constexpr int32_t MACHASH_MAX = 65536;
constexpr int MACHASH_BUCKETS = 65536;      // a power of two, one bucket per entry
constexpr unsigned MACHASH_CHUNK_BITS = 10; // 1024 entries taken from the heap at a time
constexpr uint32_t MACHASH_CHUNKS = MACHASH_MAX >> MACHASH_CHUNK_BITS;
constexpr int32_t MACHASH_CROWD = 10000; // more learned MACs than this smell of an attack
constexpr int32_t MACHASH_MOVES_LOGGED = 5;
constexpr int32_t MACHASH_SHOWN = 1000; // rows of one `show machash`

struct MHENTRY {
    ETHADDR ethaddr;
    int32_t ifindex = -1; // -1: forgotten, its interface was detached
    int32_t tgt_set = 0;
    int32_t tgt = 0;
    int32_t moves = 0;  // logged interface changes, for warning suppression
    uint8_t recent = 0; // seen since the eviction hand last passed
    MHENTRY *next = nullptr;
};

// Entries are taken in order from the pool and never given back: entry i + 1
// holds the i-th MAC taken in. When all MACHASH_MAX are in use, a clock hand
// goes round them and the first one not seen since its last pass is given to
// the new MAC. A forgotten entry is taken up again when its MAC comes back.
struct MACHASH {
    MACHASH() : heads(new MHENTRY *[MACHASH_BUCKETS]()), key(process_hash_key()) {}
    MACHASH(const MACHASH &) = delete;
    MACHASH &operator=(const MACHASH &) = delete;

    std::unique_ptr<MHENTRY *[]> heads;
    Pool<MHENTRY, MACHASH_CHUNK_BITS> pool{MACHASH_CHUNKS};
    HASHKEY key;
    int32_t hand = 0;     // the next entry the eviction looks at, from 0
    uint64_t evicted = 0; // entries given to another MAC
};

} // namespace trv
