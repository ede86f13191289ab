/*
 * Works out which virtual addresses this node can serve now and writes them to the mapped record.
 * served_compute makes one entry per registered server with a specific address, sorts the entries
 * and merges those sharing an address. served_publish clears `dirty` and records the VRRP role
 * before writing, which lets served_publish_if_changed republish only when a verdict or the role
 * changed since.
 */
#include "trv/engine/served.hpp"

#include "trv/config/records.hpp"
#include "trv/engine/engine_state.hpp"
#include "trv/engine/targets.hpp"

#include <algorithm>

namespace trv {

// Every server may have an address of its own.
static_assert(SERVED_MAX >= MAX_SERVERS);

namespace {

uint32_t host_order(const IP4ADDR &a) {
    return uint32_t{a.b[0]} << 24 | uint32_t{a.b[1]} << 16 | uint32_t{a.b[2]} << 8 | a.b[3];
}

bool any_serving(const EngineState &t, const int32_t *list, int count) {
    for (int i = 0; i < count; ++i)
        if (target_serving(t, list[i])) return true;
    return false;
}

} // namespace

bool target_serving(const EngineState &t, int n) {
    return target_up(t, n) && !t.cfg.targets[n].softdisabled;
}

uint32_t served_compute(const EngineState &t, uint64_t *entries) {
    // The dispatcher drops what a backup would balance; so does this.
    bool node = !vrrp_backup(t);
    uint32_t count = 0;
    for (int n = 1; n <= MAX_SERVERS; ++n) {
        const SERVER &s = t.cfg.servers[n];
        if (!s.registered || s.ipaddr.is_any() || s.ipaddr.is_zero()) continue;
        // Served needs all three: the node is not a VRRP backup, the server is enabled, and one of
        // its targets or backups is serving.
        bool served =
            node && s.enabled &&
            (any_serving(t, s.targets, s.ntargets) || any_serving(t, s.backups, s.nbackups));
        entries[count++] = served_entry(host_order(s.ipaddr), served);
    }
    std::sort(entries, entries + count, [](uint64_t a, uint64_t b) {
        return static_cast<uint32_t>(a) < static_cast<uint32_t>(b);
    });
    // Servers on one address (other ports): served while any of them is.
    uint32_t out = 0;
    // Entries with equal low 32 bits are adjacent after the sort; the kept one takes the OR of
    // their flags, so an unserved and a served server on one address leave one served entry.
    for (uint32_t i = 0; i < count; ++i) {
        if (out > 0 && static_cast<uint32_t>(entries[out - 1]) == static_cast<uint32_t>(entries[i]))
            entries[out - 1] |= entries[i] & SERVED_FLAG;
        else
            entries[out++] = entries[i];
    }
    return out;
}

void served_publish(EngineState &t) {
    // Both are updated even without a record, so served_publish_if_changed does not call this
    // again on every pass.
    t.served.dirty = 0;
    t.served.backup = vrrp_backup(t) ? 1 : 0;
    if (!t.served.record) return;
    uint64_t entries[SERVED_MAX];
    uint32_t n = served_compute(t, entries);
    served_file_write(*t.served.record, entries, n);
}

void served_publish_if_changed(EngineState &t) {
    if (t.served.dirty || t.served.backup != (vrrp_backup(t) ? 1 : 0)) served_publish(t);
}

} // namespace trv
