/*
 * Keeps the ARP table as chained hash buckets of pool references. ah_insert and ah_learn find or
 * add an entry, ah_lookup walks one bucket's chain, ah_delete unlinks entries and gives them back
 * to the pool, and ah_mirror brings a second table into line with the first. Every change bumps
 * `edits`. Learned addresses are also kept in a ring of ARPHASH_LEARNED_MAX slots, from which
 * ah_learn takes the oldest when the ring is full. The two listings share fixed-width address and
 * MAC columns.
 */
#include "trv/engine/arphash.hpp"

#include "trv/common/eventlog.hpp"
#include "trv/common/out.hpp"
#include "trv/common/process_exit.hpp"
#include "trv/engine/engine_state.hpp"

#include <cstdio>

namespace trv {

namespace {

void print_address_mac(Out &out, const ARPENTRY &e) {
    char ip[16];
    snprintf(ip, sizeof ip, "%d.%d.%d.%d", e.ipaddr.b[0], e.ipaddr.b[1], e.ipaddr.b[2],
             e.ipaddr.b[3]);
    const uint8_t *m = e.ethaddr.b;
    out.print("  %-15s %02x:%02x:%02x:%02x:%02x:%02x", ip, m[0], m[1], m[2], m[3], m[4], m[5]);
}

} // namespace

void ah_create(EngineState &t, ARPHASH &table) {
    // Grows only when every allocated entry is in use; if the grow fails, the process ends with
    // exit status 71.
    if (table.pool.in_use() == table.pool.capacity() && !table.pool.grow()) {
        log_msg(t, 0, "cannot malloc() ARPHASH");
        process_exit(t, 71);
    }
}

ARPENTRY *ah_insert(EngineState &t, ARPHASH &table, const IP4ADDR &ipaddr, const ETHADDR &ethaddr) {
    ++table.edits;
    // An existing entry keeps its flags and its place in the chain; only its MAC is replaced.
    if (ARPENTRY *e = ah_lookup(table, ipaddr)) {
        e->ethaddr = ethaddr;
        return e;
    }
    // A null reference means no entry could be had, so the process ends with status 71.
    POOLREF r = table.pool.take();
    if (!r) {
        perror("ah_insert(): cannot malloc");
        process_exit(t, 71);
    }
    ARPENTRY &e = table.pool.at(r);
    e.ipaddr = ipaddr;
    e.ethaddr = ethaddr;
    // New entries are pushed at the head of their bucket, which is why ah_walk sees each bucket
    // newest first.
    POOLREF &head = table.heads[ah_bucket(ipaddr)];
    e.next = head;
    head = r;
    return &e;
}

ARPENTRY *ah_learn(EngineState &t, ARPHASH &table, const IP4ADDR &ipaddr, const ETHADDR &ethaddr) {
    ++table.edits;
    if (ARPENTRY *e = ah_lookup(table, ipaddr)) {
        e->ethaddr = ethaddr;
        return e;
    }
    // When the ring is full, its oldest address leaves it, but that entry is deleted only if it is
    // still passive. Configured or already deleted ones just lose their slot. Example: count 65536
    // and first 10 pops slot 10 and makes first 11.
    while (table.learned_count == ARPHASH_LEARNED_MAX) {
        IP4ADDR oldest = table.learned[table.learned_first];
        table.learned_first = (table.learned_first + 1) % ARPHASH_LEARNED_MAX;
        --table.learned_count;
        const ARPENTRY *e = ah_lookup(table, oldest);
        if (e && ah_passive(*e)) {
            ah_delete(table, oldest);
            ++table.evicted;
        }
    }
    // Appends at first + count modulo the ring size; with first 11 and count 65535, that is slot
    // 10, the one just freed.
    table.learned[(table.learned_first + table.learned_count) % ARPHASH_LEARNED_MAX] = ipaddr;
    ++table.learned_count;
    return ah_insert(t, table, ipaddr, ethaddr);
}

ARPENTRY *ah_lookup(ARPHASH &table, const IP4ADDR &ipaddr) {
    // A reference of 0 ends the chain.
    for (POOLREF r = table.heads[ah_bucket(ipaddr)]; r;) {
        ARPENTRY &e = table.pool.at(r);
        if (e.ipaddr == ipaddr) return &e;
        r = e.next;
    }
    return nullptr;
}

const ARPENTRY *ah_lookup(const ARPHASH &table, const IP4ADDR &ipaddr) {
    return ah_lookup(const_cast<ARPHASH &>(table), ipaddr);
}

void ah_delete(ARPHASH &table, const IP4ADDR &ipaddr) {
    ++table.edits;
    // Walking by pointer-to-link unlinks the bucket head and inner nodes the same way. After an
    // unlink, the link stays put to examine the successor, and every entry with the address is
    // removed.
    for (POOLREF *link = &table.heads[ah_bucket(ipaddr)]; *link;) {
        POOLREF r = *link;
        ARPENTRY &e = table.pool.at(r);
        if (e.ipaddr == ipaddr) {
            *link = e.next;
            table.pool.give(r);
        } else {
            link = &e.next;
        }
    }
}

void ah_show(const ARPHASH &table, unsigned now, Out &out) {
    out.print("  ipaddr          ethaddr            tgt net  cntr   age flags\n");
    out.print("  --------------- ----------------- ---- --- ----- ----- -----------\n");
    int32_t shown = 0, more = 0;
    ah_walk(table, [&](const ARPENTRY &e) {
        // Rows beyond ARPHASH_SHOWN are only counted, for the closing line.
        if (shown == ARPHASH_SHOWN) {
            ++more;
            return;
        }
        ++shown;
        print_address_mac(out, e);
        if (e.tgt_set)
            out.print(" %4d", e.tgt);
        else
            out.print("    -");
        out.print(" ");
        if (e.net != 0)
            out.print("%3d ", e.net);
        else
            out.print("  - ");
        if (e.vip)
            out.print("    - ");
        else
            out.print("%5d ", e.cntr);
        // Unsigned difference; seen 0 means never, and ages of 100000 or more print as "old" to
        // keep the column at five characters.
        unsigned age = now - e.seen;
        if (e.seen == 0)
            out.print("    - ");
        else if (age < 100000)
            out.print("%5d ", static_cast<int>(age));
        else
            out.print("  old ");
        if (e.vip) out.print("vip ");
        if (e.fix) out.print("fix ");
        if (e.vis) out.print("vis ");
        if (e.psv) out.print("psv ");
        if (e.loc) out.print("loc ");
        out.print("\n");
    });
    if (more) out.print("  %d more not shown\n", more);
    if (table.evicted)
        out.print("  %llu learned entries evicted to make room\n",
                  static_cast<unsigned long long>(table.evicted));
}

void ah_show_vips(const ARPHASH &table, Out &out) {
    out.print("  ipaddr          ethaddr           n\n");
    out.print("  --------------- -------------------\n");
    ah_walk(table, [&](const ARPENTRY &e) {
        if (!e.vip) return;
        print_address_mac(out, e);
        out.print(" %d\n", e.net);
    });
}

// Copies each entry whole but puts back the copy's own `next`, since chain links point into the
// copy's pool. A second pass then deletes entries that `table` lacks, which ah_walk allows because
// only the visited entry is deleted.
void ah_mirror(EngineState &t, ARPHASH &copy, const ARPHASH &table) {
    ah_walk(table, [&](const ARPENTRY &e) {
        ARPENTRY *c = ah_lookup(copy, e.ipaddr);
        if (!c) c = ah_insert(t, copy, e.ipaddr, e.ethaddr);
        POOLREF next = c->next;
        *c = e;
        c->next = next;
    });
    ah_walk(copy, [&](ARPENTRY &c) {
        if (!ah_lookup(table, c.ipaddr)) ah_delete(copy, c.ipaddr);
    });
}

} // namespace trv
