// The session table: which target serves a client of a virtual server.
#pragma once

#include "trv/common/counter.hpp"

#include "trv/common/keyed_hash.hpp"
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

// Its client was heard from in a later second than the session was made: it
// is on the established list, else on the fresh one.
constexpr uint8_t ST_ESTABLISHED = 1;

struct SESSION {
    IP4ADDR client;
    be16 cport = 0; // key port, network order; 0 for servers without portrel
    uint8_t flags = 0;
    uint8_t born = 0; // the low byte of the uptime it was made at
    int32_t server = 0;
    int32_t target = 0;
    int32_t stimeout = 0; // the server's stimeout when the session was made
    uint32_t last = 0;    // uptime of the last use
    uint32_t lastsync = 0;
    STREF next = 0, prev = 0;         // bucket list
    STREF all_next = 0, all_prev = 0; // all sessions, newest first
    // The use list the entry is on, older towards its tail; `use_next` also
    // links the free list while the entry is free. The bucket is not kept:
    // the keyed hash gives it again where it is needed.
    STREF use_next = 0, use_prev = 0;
};
static_assert(sizeof(SESSION) == 52, "show sizes reports the entry size");

// A list of entries in use with its ends: the head is the newest.
struct STLIST {
    STREF head = 0, tail = 0;
    int32_t count = 0;
};

struct SESSIONTABLE {
    SESSIONTABLE() : key(fresh_hash_key()) {}
    SESSIONTABLE(const SESSIONTABLE &) = delete;
    SESSIONTABLE &operator=(const SESSIONTABLE &) = delete;
    ~SESSIONTABLE();

    OWNEDCOUNT<int32_t> count; // the SNMP thread reads it live
    int32_t chunks = 0;
    // STSIZE heads, mapped on creation; pages nobody touched stay unmapped.
    STREF *buckets = nullptr;
    STREF all = 0;
    STREF cursor = 0;
    // The next entry a session dump writes, while one is written in pieces.
    STREF dump_cursor = 0;
    // The next entry a bulk copy to the VRRP backup sends.
    STREF bulk_cursor = 0;
    STREF free = 0;
    // A full table gives a new client the entry of an idle one. Sessions
    // whose client never came back after the second they were made (what a
    // flood of made-up sources leaves) wait on `fresh` in the order they
    // were made; the others move to `established` when their client comes
    // back, and are spared while it is active.
    STLIST fresh, established;
    // Drawn per table: nobody outside can choose clients that share a bucket.
    HASHKEY key;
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

// Sessions the table holds by default, and the most it can be set to (the
// reserved mapping): about 1.7 GB and 7 GB with the bucket heads.
constexpr int32_t ST_DEFAULT_MAX = 1 << 25;
constexpr int32_t ST_LARGEST_MAX = int32_t{ST_ARENA_CHUNKS * ST_CHUNK};

// The bucket of (client, key port): keyed, so that the clients a sender
// makes up spread over the buckets whatever addresses and ports it picks.
inline uint32_t st_bucket(const SESSIONTABLE &st, const IP4ADDR &client, be16 cport) {
    const auto *p = reinterpret_cast<const uint8_t *>(&cport);
    uint64_t word = uint64_t{client.b[0]} | uint64_t{client.b[1]} << 8 |
                    uint64_t{client.b[2]} << 16 | uint64_t{client.b[3]} << 24 |
                    uint64_t{p[0]} << 32 | uint64_t{p[1]} << 40;
    return static_cast<uint32_t>(keyed_hash(st.key, word)) & (STSIZE - 1);
}

} // namespace trv
