// The ARP table and its listings.
#pragma once

#include "trv/engine/arphash_types.hpp"

namespace trv {

struct EngineState;
class Out;

// Takes the first block of entries at start-up; "cannot malloc() ARPHASH"
// and exit 71 when the heap refuses.
void ah_create(EngineState &t, ARPHASH &table);

inline unsigned ah_bucket(const IP4ADDR &ip) {
    const uint8_t *b = ip.b;
    return (((b[0] * 31u + b[1]) * 31u + b[2]) * 31u + b[3]) % ARPHASH_BUCKETS;
}

// The entry of `ipaddr` with its MAC set to `ethaddr`; a new entry has the
// defaults of a learned address and callers set the flags they need.
ARPENTRY *ah_insert(EngineState &t, ARPHASH &table, const IP4ADDR &ipaddr, const ETHADDR &ethaddr);
// The same for an address learned from traffic: when ARPHASH_LEARNED_MAX
// learned entries exist, the oldest learned one is deleted first.
ARPENTRY *ah_learn(EngineState &t, ARPHASH &table, const IP4ADDR &ipaddr, const ETHADDR &ethaddr);
// Learned from traffic and not taken into the configuration since.
inline bool ah_passive(const ARPENTRY &e) {
    return e.psv && !e.vis && !e.vip && !e.fix && !e.tgt_set && !e.loc;
}
ARPENTRY *ah_lookup(ARPHASH &table, const IP4ADDR &ipaddr);
const ARPENTRY *ah_lookup(const ARPHASH &table, const IP4ADDR &ipaddr);
void ah_delete(ARPHASH &table, const IP4ADDR &ipaddr);
// Makes `copy` hold exactly the entries of `table`, as they are there.
void ah_mirror(EngineState &t, ARPHASH &copy, const ARPHASH &table);

// Every entry, buckets in ascending order, each bucket newest first. The
// visitor may delete the entry it is given, but no other.
template <class Visit>
void ah_walk(ARPHASH &table, Visit &&visit) {
    for (POOLREF head : table.heads)
        for (POOLREF r = head; r;) {
            ARPENTRY &e = table.pool.at(r);
            r = e.next;
            visit(e);
        }
}
template <class Visit>
void ah_walk(const ARPHASH &table, Visit &&visit) {
    for (POOLREF head : table.heads)
        for (POOLREF r = head; r;) {
            const ARPENTRY &e = table.pool.at(r);
            r = e.next;
            visit(e);
        }
}

// "show arphash"; `now` is the current uptime second, for the age column. At
// most ARPHASH_SHOWN entries, then how many more there are and how many
// learned entries were evicted.
void ah_show(const ARPHASH &table, unsigned now, Out &out);
// "show vips": the own addresses.
void ah_show_vips(const ARPHASH &table, Out &out);

} // namespace trv
