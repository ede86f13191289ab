#include "trv/engine/registry.hpp"

#include "trv/common/eventlog.hpp"
#include "trv/common/process_exit.hpp"
#include "trv/engine/engine_state.hpp"

#include <new>

namespace trv {

namespace {

bool grow(INDEXREGISTRY &registry) {
    auto *c = new (std::nothrow) IRCHUNK;
    if (!c) return false;
    c->next = registry.chunks;
    registry.chunks = c;
    for (IRENTRY &e : c->entries) {
        e.next = registry.spare;
        registry.spare = &e;
    }
    return true;
}

IRENTRY *find(const INDEXREGISTRY &registry, const IP4ADDR &addr, be16 port) {
    for (IRENTRY *e = registry.heads[ir_bucket(addr, port)]; e; e = e->next)
        if (e->addr == addr && e->port == port) return e;
    return nullptr;
}

void list_unlink(INDEXREGISTRY &registry, IRENTRY *e) {
    if (e->list_prev)
        e->list_prev->list_next = e->list_next;
    else
        registry.list = e->list_next;
    if (e->list_next) e->list_next->list_prev = e->list_prev;
}

} // namespace

void ir_create(EngineState &t, INDEXREGISTRY &registry) {
    if (!registry.spare && !grow(registry)) {
        log_msg(t, 0, "cannot malloc() INDEXREGISTRY");
        process_exit(t, 71);
    }
}

void ir_insert(EngineState &t, INDEXREGISTRY &registry, const IP4ADDR &addr, be16 port, int item) {
    if (IRENTRY *e = find(registry, addr, port)) {
        e->item = item;
        return;
    }
    if (!registry.spare && !grow(registry)) {
        log_msg(t, 0, "cannot malloc(): ir_insert()");
        process_exit(t, 71);
    }
    IRENTRY *e = registry.spare;
    registry.spare = e->next;
    *e = IRENTRY{};
    e->addr = addr;
    e->port = port;
    e->item = item;
    IRENTRY *&head = registry.heads[ir_bucket(addr, port)];
    e->next = head;
    head = e;
    e->list_next = registry.list;
    if (registry.list) registry.list->list_prev = e;
    registry.list = e;
    registry.registered += 1;
    registry.per_addr[ir_addr_slot(addr)] += 1;
}

const IRENTRY *ir_lookup(const INDEXREGISTRY &registry, const IP4ADDR &addr, be16 port) {
    return find(registry, addr, port);
}

void ir_delete(INDEXREGISTRY &registry, const IP4ADDR &addr, be16 port) {
    for (IRENTRY **link = &registry.heads[ir_bucket(addr, port)]; *link;) {
        IRENTRY *e = *link;
        if (e->addr == addr && e->port == port) {
            *link = e->next;
            list_unlink(registry, e);
            e->next = registry.spare;
            registry.spare = e;
            registry.registered -= 1;
            registry.per_addr[ir_addr_slot(addr)] -= 1;
        } else {
            link = &e->next;
        }
    }
}

} // namespace trv
