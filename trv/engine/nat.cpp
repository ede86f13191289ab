/*
 * Keeps the per-protocol dynamic NAT tables and the static translation hashes. A NATTABLE stores
 * the entry for outside port p at entries[p], indexed by byport, chained into a bucket by inside
 * address and port, and linked into one list of all entries. Each lookup or insertion first takes
 * one step of the expiry scan along that list, so idle entries are removed a little at a time.
 * nat_create picks ports round robin among those steered to this worker; static translations live
 * in NATHASH as heap nodes in 256 buckets.
 */
#include "trv/engine/nat.hpp"

#include "trv/common/byteorder.hpp"
#include "trv/common/clock.hpp"
#include "trv/common/eventlog.hpp"
#include "trv/common/out.hpp"
#include "trv/common/process_exit.hpp"
#include "trv/engine/engine_state.hpp"
#include "trv/engine/steer.hpp"
#include "trv/engine/workers.hpp"

#include <arpa/inet.h>
#include <cstdio>
#include <mutex>
#include <new>

namespace trv {

namespace {

// Takes the bytes as they lie in memory, so the result is the wire order whatever the host order.
uint8_t port_byte(be16 port, int i) {
    uint8_t b[2];
    memcpy(b, &port, 2);
    return b[i];
}

void count_by(EngineState &, NATTABLE &table, int32_t delta) {
    table.count += delta;
}

void sync(EngineState &t, NATTABLE &table, const NATENTRY &e) {
    if (t.hooks.nat_sync) t.hooks.nat_sync(t, table, e.iaddr, e.iport, e.oport);
}

// Unsigned subtraction keeps the interval test right across counter wrap; an entry is copied to
// the peer again once natsynciv has passed since its last copy.
NATENTRY *used(EngineState &t, NATTABLE &table, NATENTRY *e) {
    if (!e) return nullptr;
    unsigned now = uptime_peek(t);
    e->last = now;
    if (now - e->lastsync >= static_cast<unsigned>(t.params.get(P_NATSYNCIV))) {
        e->lastsync = now;
        sync(t, table, *e);
    }
    return e;
}

void unlink(NATTABLE &table, NATENTRY *e) {
    // The scan cursor moves past the entry first, so the next scan step never follows an unlinked
    // entry.
    if (table.cursor == e) table.cursor = e->all_next;
    if (e->prev)
        e->prev->next = e->next;
    else
        table.buckets[e->bucket] = e->next;
    if (e->next) e->next->prev = e->prev;
    if (e->all_prev)
        e->all_prev->all_next = e->all_next;
    else
        table.all = e->all_next;
    if (e->all_next) e->all_next->all_prev = e->all_prev;
    // The storage at entries[oport] stays; nat_new clears it when the port is given out again.
    table.byport[ntohs(e->oport)] = nullptr;
}

int next_port(int p) {
    // Past the last port the count restarts at NAT_PORT_FIRST, never at 0.
    return p >= NAT_PORTS - 1 ? NAT_PORT_FIRST : p + 1;
}

uint8_t nh_bucket(const IP4ADDR &addr, uint8_t protocol, be16 port) {
    return static_cast<uint8_t>(addr.b[0] ^ addr.b[1] ^ addr.b[2] ^ addr.b[3] ^ protocol ^
                                port_byte(port, 0) ^ port_byte(port, 1));
}

bool nh_same(const NHENTRY &e, const IP4ADDR &addr, uint8_t protocol, be16 port) {
    return e.addr == addr && e.protocol == protocol && e.port == port;
}

// One protocol's translations on every worker (parked).
void show_table(EngineState &t, NATTABLE EngineState::*kind, const char *name, Out &out) {
    int32_t count = 0;
    uint64_t exhausted = 0;
    // A first pass over the workers totals the counts, so the heading can be printed before any
    // row.
    workers_each(t, [&](const EngineState &e) {
        count += (e.*kind).count.get();
        exhausted += (e.*kind).exhausted;
    });
    out.print(count == 1 ? "  %s: %d entry\n" : "  %s: %d entries\n", name, count);
    if (exhausted != 0)
        out.print("    new translations refused, every outside port in use: %llu\n",
                  static_cast<unsigned long long>(exhausted));
    if (count == 0) return;
    out.put("    ip-address      iport  oport  age\n");
    out.put("    --------------- -----  ----- ----\n");
    unsigned now = uptime_seconds(t);
    int left = t.params.get(P_NATDLIMIT);
    bool cut = false;
    workers_each(t, [&](const EngineState &w) {
        // Once the limit is hit, cut also stops the lists of the workers that follow.
        for (const NATENTRY *e = (w.*kind).all; e && !cut; e = e->all_next) {
            char ip[16];
            snprintf(ip, sizeof ip, "%d.%d.%d.%d", e->iaddr.b[0], e->iaddr.b[1], e->iaddr.b[2],
                     e->iaddr.b[3]);
            out.print("    %-15s %5d  %5d %4d\n", ip, ntohs(e->iport), ntohs(e->oport),
                      static_cast<int>(now - e->last));
            if (left-- == 0) {
                out.put("  ... remaining entries not shown\n");
                cut = true;
            }
        }
    });
}

} // namespace

void nat_create_tables(EngineState &t) {
    for (const NATTABLE *table : {&t.nat_tcp, &t.nat_udp, &t.nat_icmp})
        if (!table->entries || !table->buckets || !table->byport) {
            log_msg(t, 0, "cannot malloc() NATTABLE");
            process_exit(t, 71);
        }
}

unsigned nat_bucket(const IP4ADDR &addr, be16 port) {
    uint32_t h = addr.b[0];
    for (int i = 1; i < 4; ++i) h = h * 31u + addr.b[i];
    h = h * 31u + port_byte(port, 0);
    h = h * 31u + port_byte(port, 1);
    return h % NAT_BUCKETS;
}

void nat_scan_step(EngineState &t, NATTABLE &table) {
    // A null cursor marks the end of a pass: this call only restarts from the head and examines no
    // entry.
    if (!table.cursor) {
        table.cursor = table.all;
        return;
    }
    NATENTRY *e = table.cursor;
    table.cursor = e->all_next;
    unsigned now = uptime_peek(t);
    // Idle for exactly nattimeout seconds is kept; only longer idleness removes the entry.
    if (now - e->last > static_cast<unsigned>(t.params.get(P_NATTIMEOUT))) {
        unlink(table, e);
        count_by(t, table, -1);
    }
}

NATENTRY *nat_lookup(EngineState &t, NATTABLE &table, const IP4ADDR &iaddr, be16 iport) {
    nat_scan_step(t, table);
    for (NATENTRY *e = table.buckets[nat_bucket(iaddr, iport)]; e; e = e->next)
        if (e->iaddr == iaddr && e->iport == iport) return used(t, table, e);
    return nullptr;
}

NATENTRY *nat_lookup_port(EngineState &t, NATTABLE &table, be16 oport) {
    nat_scan_step(t, table);
    return used(t, table, table.byport[ntohs(oport)]);
}

NATENTRY *nat_new(EngineState &t, NATTABLE &table, const IP4ADDR &iaddr, be16 iport, be16 oport) {
    nat_scan_step(t, table);
    int p = ntohs(oport);
    // An existing owner of the port is returned as is, even for another inside pair.
    if (NATENTRY *e = table.byport[p]) return e;
    NATENTRY *e = &table.entries[p];
    unsigned now = uptime_peek(t);
    *e = NATENTRY{};
    e->iaddr = iaddr;
    e->iport = iport;
    e->oport = oport;
    e->last = e->lastsync = now;
    e->bucket = static_cast<int32_t>(nat_bucket(iaddr, iport));
    NATENTRY *&head = table.buckets[e->bucket];
    e->next = head;
    if (head) head->prev = e;
    head = e;
    // New entries go to the head of the list of all entries, ahead of the scan cursor, so the
    // current pass does not examine them.
    e->all_next = table.all;
    if (table.all) table.all->all_prev = e;
    table.all = e;
    table.byport[p] = e;
    count_by(t, table, 1);
    return e;
}

NATENTRY *nat_put(EngineState &t, NATTABLE &table, const IP4ADDR &iaddr, be16 iport, be16 oport) {
    for (NATENTRY *e = table.buckets[nat_bucket(iaddr, iport)]; e; e = e->next)
        if (e->iaddr == iaddr && e->iport == iport) {
            // The same translation only refreshes its time, without a sync.
            if (e->oport == oport) {
                e->last = uptime_peek(t);
                return e;
            }
            unlink(table, e);
            count_by(t, table, -1);
            break;
        }
    // Any other holder of the outside port is removed as well, so nat_new below cannot return a
    // stale owner.
    if (NATENTRY *e = table.byport[ntohs(oport)]) {
        unlink(table, e);
        count_by(t, table, -1);
    }
    return nat_new(t, table, iaddr, iport, oport);
}

NATENTRY *nat_create(EngineState &t, NATTABLE &table, const IP4ADDR &iaddr, be16 iport) {
    nat_scan_step(t, table);
    // A nextport outside the valid range restarts the search at NAT_PORT_FIRST.
    int start = table.nextport < NAT_PORT_FIRST || table.nextport >= NAT_PORTS ? NAT_PORT_FIRST
                                                                               : table.nextport;
    int p = start;
    // Each worker gives out only the ports whose answers are steered to it.
    while (table.byport[p] || !steer_nat_port_mine(p, t.wk.index, t.wk.count)) {
        p = next_port(p);
        if (p == start) {
            ++table.exhausted;
            unsigned now = uptime_peek(t);
            // Refusals are counted each time but logged at most once per uptime second.
            if (table.exhausted_logged != now) {
                table.exhausted_logged = now;
                log_msg(t, 4,
                        "NAT: every outside port from %d to %d is in use, new "
                        "translations are refused",
                        NAT_PORT_FIRST, NAT_PORTS - 1);
            }
            return nullptr;
        }
    }
    // The next search starts after the port just given, spreading use over the range.
    table.nextport = next_port(p);
    NATENTRY *e = nat_new(t, table, iaddr, iport, htons(static_cast<uint16_t>(p)));
    // A new translation goes to the peer at once rather than waiting for natsynciv.
    sync(t, table, *e);
    return e;
}

void nh_insert(EngineState &t, NATHASH &table, const IP4ADDR &addr, uint8_t protocol, be16 port,
               const IP4ADDR &mapped) {
    NHENTRY *&head = table.heads[nh_bucket(addr, protocol, port)];
    for (NHENTRY *e = head; e; e = e->next)
        if (nh_same(*e, addr, protocol, port)) {
            // A repeated key replaces the mapping and leaves the count as it is.
            e->mapped = mapped;
            return;
        }
    auto *e = new (std::nothrow) NHENTRY;
    if (!e) {
        log_msg(t, 0, "nh_insert(): cannot malloc");
        process_exit(t, 71);
    }
    e->addr = addr;
    e->protocol = protocol;
    e->port = port;
    e->mapped = mapped;
    e->next = head;
    head = e;
    ++table.count;
}

const NHENTRY *nh_lookup(const NATHASH &table, const IP4ADDR &addr, uint8_t protocol, be16 port) {
    for (const NHENTRY *e = table.heads[nh_bucket(addr, protocol, port)]; e; e = e->next)
        if (nh_same(*e, addr, protocol, port)) return e;
    return nullptr;
}

void nh_delete(NATHASH &table, const IP4ADDR &addr, uint8_t protocol, be16 port) {
    // The link pointer advances only when nothing is removed, so every matching node in the bucket
    // is freed.
    for (NHENTRY **link = &table.heads[nh_bucket(addr, protocol, port)]; *link;) {
        NHENTRY *e = *link;
        if (nh_same(*e, addr, protocol, port)) {
            *link = e->next;
            delete e;
            --table.count;
        } else {
            link = &e->next;
        }
    }
}

void nh_mirror(EngineState &t, NATHASH &copy, const NATHASH &table) {
    // Every node of `copy` is freed first, then each of `table`'s entries is inserted again.
    for (NHENTRY *&head : copy.heads)
        while (NHENTRY *e = head) {
            head = e->next;
            delete e;
        }
    nh_walk(table,
            [&](const NHENTRY &e) { nh_insert(t, copy, e.addr, e.protocol, e.port, e.mapped); });
}

void nat_show(EngineState &t, Out &out) {
    // The workers stay parked until the function returns, so their tables do not change while they
    // are read.
    WorkersParked parked(t);
    show_table(t, &EngineState::nat_tcp, "TCP", out);
    show_table(t, &EngineState::nat_udp, "UDP", out);
    // Pings through NAT are listed only while there are any, so that the
    // listing of the two port tables stays as it always was.
    int32_t pings = 0;
    workers_each(t, [&](const EngineState &e) { pings += e.nat_icmp.count.get(); });
    if (pings > 0) show_table(t, &EngineState::nat_icmp, "ICMP", out);
}

} // namespace trv
