// The session table: which target serves a client of a virtual server.
#pragma once

#include "trv/common/wire_types.hpp"

#include <cstdint>
#include <vector>

namespace trv {

constexpr uint32_t STSIZE = 1u << 24;   // buckets
constexpr uint32_t ST_CHUNK = 1u << 16; // entries per chunk
// The size the table had when its links were 32-bit pointers; `show sizes`
// reports it, and the links here are 32-bit entry references to match.
constexpr int SESSIONTABLE_SIZE = 67108884;

// A reference to an entry: its number + 1, so that 0 means none. Entries are
// never returned to the system, so a reference stays valid for the life of
// the table and costs half a pointer.
using STREF = uint32_t;

struct SESSION {
    IP4ADDR client;
    be16 cport = 0; // key port, network order; 0 for servers without portrel
    int32_t server = 0;
    int32_t target = 0;
    int32_t stimeout = 0; // the server's stimeout when the session was made
    uint32_t last = 0;    // uptime of the last use
    uint32_t lastsync = 0;
    STREF next = 0, prev = 0;         // bucket list
    STREF all_next = 0, all_prev = 0; // all sessions, newest first
    STREF free_next = 0;
    int32_t bucket = 0;
};
static_assert(sizeof(SESSION) == 52, "show sizes reports the entry size");

struct SESSIONTABLE {
    SESSIONTABLE() = default;
    SESSIONTABLE(const SESSIONTABLE &) = delete;
    SESSIONTABLE &operator=(const SESSIONTABLE &) = delete;
    ~SESSIONTABLE();

    int32_t count = 0;
    int32_t chunks = 0;
    // STSIZE heads, mapped on creation; pages nobody touched stay unmapped.
    STREF *buckets = nullptr;
    STREF all = 0;
    STREF cursor = 0;
    // The next entry a session dump writes, while one is written in pieces.
    STREF dump_cursor = 0;
    STREF free = 0;
    std::vector<SESSION *> chunk; // chunk i holds entries i * ST_CHUNK ...
    // Chunks are carved from one reserved mapping while it lasts (huge pages
    // keep lookups in millions of sessions from missing the TLB), then from
    // the heap.
    SESSION *arena = nullptr;
};

inline SESSION &st_entry(const SESSIONTABLE &st, STREF r) {
    uint32_t i = r - 1;
    return st.chunk[i >> 16][i & (ST_CHUNK - 1)];
}

// Chunks the reserved mapping holds: 134 million sessions, about 7 GB of
// address space that costs nothing until used.
constexpr uint32_t ST_ARENA_CHUNKS = 2048;

// (a.b.c.d + p) mod 2^24 with the port as a big-endian number: the first
// address byte drops out.
inline uint32_t st_bucket(const IP4ADDR &client, be16 cport) {
    const auto *p = reinterpret_cast<const uint8_t *>(&cport);
    uint32_t a = (uint32_t{client.b[1]} << 16) | (uint32_t{client.b[2]} << 8) | client.b[3];
    return (a + ((uint32_t{p[0]} << 8) | p[1])) & (STSIZE - 1);
}

} // namespace trv
