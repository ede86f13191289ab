// Where every MAC address lives: the interface slot its frames arrive on,
// and whether it belongs to a target.
#pragma once

#include "trv/common/wire_types.hpp"

#include <cstdint>

namespace trv {

constexpr int MACHASH_BUCKETS = 1024;
constexpr int MACHASH_CHUNK = 1024;      // entries taken from the heap at a time
constexpr int32_t MACHASH_CROWD = 10000; // more learned MACs than this smell of an attack
constexpr int32_t MACHASH_MOVES_LOGGED = 5;

struct MHENTRY {
    ETHADDR ethaddr;
    int32_t ifindex = -1; // -1: forgotten, its interface was detached
    int32_t tgt_set = 0;
    int32_t tgt = 0;
    int32_t moves = 0; // logged interface changes, for warning suppression
    MHENTRY *next = nullptr;
};

struct MHCHUNK {
    MHCHUNK *next = nullptr;
    MHENTRY entries[MACHASH_CHUNK];
};

// Entries are never removed, so a lookup never races a deletion and a
// forgotten entry is simply taken up again when its MAC comes back.
struct MACHASH {
    MACHASH() = default;
    MACHASH(const MACHASH &) = delete;
    MACHASH &operator=(const MACHASH &) = delete;
    ~MACHASH() {
        while (MHCHUNK *c = chunks) {
            chunks = c->next;
            delete c;
        }
    }

    MHENTRY *heads[MACHASH_BUCKETS] = {};
    int32_t count = 0;
    MHENTRY *spare = nullptr; // allocated, never used yet
    MHCHUNK *chunks = nullptr;
    // The crowding warning is written at most once per tick second.
    int32_t crowd_logged = 0;
    unsigned crowd_second = 0;
};

} // namespace trv
