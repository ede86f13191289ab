// Dynamic and static address translation tables.
#pragma once

#include "trv/engine/nat_types.hpp"

namespace trv {

struct EngineState;
class Out;

// Checks at start-up that the four tables got their memory; the process ends
// (code 71) when one did not.
void nat_create_tables(EngineState &t);

// The bucket of an inside address and port (port bytes in wire order):
// a, b, c, d, p1, p2 folded by x * 31 + next in wrapping 32-bit arithmetic,
// modulo NAT_BUCKETS.
unsigned nat_bucket(const IP4ADDR &addr, be16 port);

// The entry of an inside address and port, or of an outside port; a found
// entry counts as used now (and is copied to the VRRP peer again once
// `natsynciv` has passed). Each first takes one step of the expiry scan.
NATENTRY *nat_lookup(EngineState &t, NATTABLE &table, const IP4ADDR &iaddr, be16 iport);
NATENTRY *nat_lookup_port(EngineState &t, NATTABLE &table, be16 oport);
// Enters the translation with the given outside port; the entry that already
// owns that port is returned unchanged.
NATENTRY *nat_new(EngineState &t, NATTABLE &table, const IP4ADDR &iaddr, be16 iport, be16 oport);
// Enters the translation as the VRRP master has it: whatever the table held
// for the inside pair or for the outside port gives way, since after a
// takeover the master's choice is the one the outside world knows.
NATENTRY *nat_put(EngineState &t, NATTABLE &table, const IP4ADDR &iaddr, be16 iport, be16 oport);
// Enters the translation with the next free outside port from `nextport` on
// (20000 to 65535, wrapping); none when every one is in use.
NATENTRY *nat_create(EngineState &t, NATTABLE &table, const IP4ADDR &iaddr, be16 iport);
// Looks at one entry of the list of all entries and removes it when it has
// been idle for longer than `nattimeout`.
void nat_scan_step(EngineState &t, NATTABLE &table);

void nh_insert(EngineState &t, NATHASH &table, const IP4ADDR &addr, uint8_t protocol, be16 port,
               const IP4ADDR &mapped);
const NHENTRY *nh_lookup(const NATHASH &table, const IP4ADDR &addr, uint8_t protocol, be16 port);
void nh_delete(NATHASH &table, const IP4ADDR &addr, uint8_t protocol, be16 port);
// Makes `copy` hold exactly the translations of `table`.
void nh_mirror(EngineState &t, NATHASH &copy, const NATHASH &table);
// Buckets 0 to 255, each list from its head.
template <class Visit>
void nh_walk(const NATHASH &table, Visit &&visit) {
    for (const NHENTRY *head : table.heads)
        for (const NHENTRY *e = head; e; e = e->next) visit(*e);
}

// `show nat`.
void nat_show(EngineState &t, Out &out);

} // namespace trv
