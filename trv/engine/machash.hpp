// The MAC tables: learned source MACs and the balancer's own MACs.
#pragma once

#include "trv/engine/machash_types.hpp"

namespace trv {

struct EngineState;
struct IFTABLE;
class Out;

// Takes the first block of entries at start-up; "cannot malloc() MACHASH"
// and exit 71 when the heap refuses.
void mh_create(EngineState &t, MACHASH &table);

// The bucket of `mac`: keyed per process, so that senders cannot crowd one.
inline unsigned mh_bucket(const MACHASH &table, const ETHADDR &mac) {
    const uint8_t *m = mac.b;
    uint64_t word = uint64_t{m[0]} | uint64_t{m[1]} << 8 | uint64_t{m[2]} << 16 |
                    uint64_t{m[3]} << 24 | uint64_t{m[4]} << 32 | uint64_t{m[5]} << 40;
    return static_cast<unsigned>(keyed_hash(table.key, word)) & (MACHASH_BUCKETS - 1);
}

// Learns that `mac` was seen on interface slot `slot`; logs MACs that move
// between interfaces and tables that grow beyond what a network holds. A
// full table gives the least recently seen entry to the new MAC.
void mh_insert(EngineState &t, MACHASH &table, const ETHADDR &mac, int slot);
// The slot where `mac` was last seen, -1 when unknown or forgotten.
int mh_lookup(const MACHASH &table, const ETHADDR &mac);
// Makes `copy` hold every entry of `table` as it is there (entries only
// `copy` has stay).
void mh_mirror(EngineState &t, MACHASH &copy, const MACHASH &table);
void mh_set_target(MACHASH &table, const ETHADDR &mac, int target);
// The target `mac` belongs to, -1 when none.
int mh_target(const MACHASH &table, const ETHADDR &mac);
// The slot was detached: its MACs are unknown until they are seen again.
void mh_forget_interface(MACHASH &table, int slot);

// Entries in use: the MACs learned, forgotten ones included.
inline int32_t mh_count(const MACHASH &table) {
    return static_cast<int32_t>(table.pool.in_use());
}

inline MHENTRY &mh_entry(const MACHASH &table, int32_t i) {
    return table.pool.at(static_cast<POOLREF>(i) + 1);
}

// Every entry that is not forgotten, in the order the entries were first
// taken (an evicted entry keeps its place for the MAC that took it over).
template <class Visit>
void mh_walk(const MACHASH &table, Visit &&visit) {
    for (int32_t i = 0, n = mh_count(table); i < n; ++i) {
        const MHENTRY &e = mh_entry(table, i);
        if (e.ifindex != -1) visit(e);
    }
}

// "show machash": the learned MACs with their target and interface, at most
// MACHASH_SHOWN of them, then how many more there are and how many entries
// were evicted.
void mh_show(const MACHASH &table, const IFTABLE &ifs, Out &out);

} // namespace trv
