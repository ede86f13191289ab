/*
 * Maps (address, port) keys to item numbers. Each entry comes from the registry's pool and sits
 * both on its bucket's chain and on one doubly linked list, newest first. The counters registered
 * and per_addr follow every insert and delete. ir_mirror rebuilds one registry from another using
 * only these two calls.
 */
#include "trv/engine/registry.hpp"

#include "trv/common/eventlog.hpp"
#include "trv/common/process_exit.hpp"
#include "trv/engine/engine_state.hpp"

#include <vector>

namespace trv {

namespace {

IRENTRY *find(const INDEXREGISTRY &registry, const IP4ADDR &addr, be16 port) {
    // Only the chain of the key's bucket is searched; a zero POOLREF ends it.
    for (POOLREF r = registry.heads[ir_bucket(addr, port)]; r;) {
        IRENTRY &e = registry.pool.at(r);
        if (e.addr == addr && e.port == port) return &e;
        r = e.next;
    }
    return nullptr;
}

void list_unlink(INDEXREGISTRY &registry, const IRENTRY &e) {
    // An entry without list_prev is the head, so the registry's list moves on to its successor.
    if (e.list_prev)
        registry.pool.at(e.list_prev).list_next = e.list_next;
    else
        registry.list = e.list_next;
    if (e.list_next) registry.pool.at(e.list_next).list_prev = e.list_prev;
}

} // namespace

void ir_create(EngineState &t, INDEXREGISTRY &registry) {
    // The pool grows only once every entry it holds is taken, and a failed grow ends the process.
    if (registry.pool.in_use() == registry.pool.capacity() && !registry.pool.grow()) {
        log_msg(t, 0, "cannot malloc() INDEXREGISTRY");
        process_exit(t, 71);
    }
}

void ir_insert(EngineState &t, INDEXREGISTRY &registry, const IP4ADDR &addr, be16 port, int item) {
    if (IRENTRY *e = find(registry, addr, port)) {
        e->item = item;
        return;
    }
    POOLREF r = registry.pool.take();
    if (!r) {
        log_msg(t, 0, "cannot malloc(): ir_insert()");
        process_exit(t, 71);
    }
    IRENTRY &e = registry.pool.at(r);
    e.addr = addr;
    e.port = port;
    e.item = item;
    // A new key goes in front of its bucket chain and of the list, which keeps the list newest
    // first.
    POOLREF &head = registry.heads[ir_bucket(addr, port)];
    e.next = head;
    head = r;
    e.list_next = registry.list;
    if (registry.list) registry.pool.at(registry.list).list_prev = r;
    registry.list = r;
    registry.registered += 1;
    registry.per_addr[ir_addr_slot(addr)] += 1;
}

const IRENTRY *ir_lookup(const INDEXREGISTRY &registry, const IP4ADDR &addr, be16 port) {
    return find(registry, addr, port);
}

void ir_delete(INDEXREGISTRY &registry, const IP4ADDR &addr, be16 port) {
    for (POOLREF *link = &registry.heads[ir_bucket(addr, port)]; *link;) {
        POOLREF r = *link;
        IRENTRY &e = registry.pool.at(r);
        if (e.addr == addr && e.port == port) {
            *link = e.next;
            list_unlink(registry, e);
            registry.pool.give(r);
            registry.registered -= 1;
            registry.per_addr[ir_addr_slot(addr)] -= 1;
        } else {
            link = &e.next;
        }
    }
}

void ir_mirror(EngineState &t, INDEXREGISTRY &copy, const INDEXREGISTRY &registry) {
    // The copy is emptied through ir_delete, from a snapshot of its keys, so that its counters
    // drop along with its entries.
    std::vector<IRENTRY> keys;
    ir_walk(copy, [&](const IRENTRY &e) { keys.push_back(e); });
    for (const IRENTRY &e : keys) ir_delete(copy, e.addr, e.port);
    keys.clear();
    ir_walk(registry, [&](const IRENTRY &e) { keys.push_back(e); });
    // The list is newest first: the oldest goes in first to keep its order.
    for (auto e = keys.rbegin(); e != keys.rend(); ++e)
        ir_insert(t, copy, e->addr, e->port, e->item);
    copy.enabled = registry.enabled;
}

} // namespace trv
