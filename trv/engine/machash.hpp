// The MAC tables: learned source MACs and the balancer's own MACs.
#pragma once

#include "trv/engine/machash_types.hpp"

namespace trv {

struct Trv;
struct IFTABLE;
class Out;

// Takes the first block of entries at start-up; "cannot malloc() MACHASH"
// and exit 71 when the heap refuses.
void mh_create(Trv &t, MACHASH &table);

// The three 16-bit words of the MAC, read little-endian and summed.
inline unsigned mh_bucket(const ETHADDR &mac) {
    const uint8_t *m = mac.b;
    return (m[0] + 256u * m[1] + m[2] + 256u * m[3] + m[4] + 256u * m[5]) & (MACHASH_BUCKETS - 1);
}

// Learns that `mac` was seen on interface slot `slot`; logs MACs that move
// between interfaces and tables that grow beyond what a network holds.
void mh_insert(Trv &t, MACHASH &table, const ETHADDR &mac, int slot);
// The slot where `mac` was last seen, -1 when unknown or forgotten.
int mh_lookup(const MACHASH &table, const ETHADDR &mac);
void mh_set_target(MACHASH &table, const ETHADDR &mac, int target);
// The target `mac` belongs to, -1 when none.
int mh_target(const MACHASH &table, const ETHADDR &mac);
// The slot was detached: its MACs are unknown until they are seen again.
void mh_forget_interface(MACHASH &table, int slot);

// Every entry that is not forgotten, buckets in ascending order, each bucket
// newest first.
template <class Visit>
void mh_walk(const MACHASH &table, Visit &&visit) {
    for (const MHENTRY *head : table.heads)
        for (const MHENTRY *e = head; e; e = e->next)
            if (e->ifindex != -1) visit(*e);
}

// "show machash": the learned MACs with their target and interface.
void mh_show(const MACHASH &table, const IFTABLE &ifs, Out &out);

} // namespace trv
