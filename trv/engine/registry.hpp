// The server and target index registries.
#pragma once

#include "trv/engine/registry_types.hpp"

namespace trv {

struct EngineState;

// Takes the entries at start-up; "cannot malloc() INDEXREGISTRY" and exit 71
// when the heap refuses.
void ir_create(EngineState &t, INDEXREGISTRY &registry);

// Address bytes, then the port bytes as they are on the wire.
inline unsigned ir_bucket(const IP4ADDR &addr, be16 port) {
    const uint8_t *a = addr.b;
    const auto *p = reinterpret_cast<const uint8_t *>(&port);
    unsigned h = (((a[0] * 31u + a[1]) * 31u + a[2]) * 31u + a[3]) * 31u + p[0];
    return (h * 31u + p[1]) & (REGISTRY_BUCKETS - 1);
}

inline unsigned ir_addr_slot(const IP4ADDR &addr) {
    const uint8_t *a = addr.b;
    return (((a[0] * 31u + a[1]) * 31u + a[2]) * 31u + a[3]) & (REGISTRY_ADDR_SLOTS - 1);
}

// False when no key of the registry has this address, whatever its port.
inline bool ir_may_hold(const INDEXREGISTRY &registry, const IP4ADDR &addr) {
    return registry.per_addr[ir_addr_slot(addr)] != 0;
}

// Maps the key to `item`; an existing key keeps its place on the list.
void ir_insert(EngineState &t, INDEXREGISTRY &registry, const IP4ADDR &addr, be16 port, int item);
// Exact match of all six bytes: port 0 finds only keys registered with port 0.
const IRENTRY *ir_lookup(const INDEXREGISTRY &registry, const IP4ADDR &addr, be16 port);
void ir_delete(INDEXREGISTRY &registry, const IP4ADDR &addr, be16 port);
// Makes `copy` hold exactly the keys of `registry`, in its order.
void ir_mirror(EngineState &t, INDEXREGISTRY &copy, const INDEXREGISTRY &registry);

// Every entry, newest first. The visitor may delete the entry it is given,
// but no other.
template <class Visit>
void ir_walk(const INDEXREGISTRY &registry, Visit &&visit) {
    for (POOLREF r = registry.list; r;) {
        const IRENTRY &e = registry.pool.at(r);
        r = e.list_next;
        visit(e);
    }
}

} // namespace trv
