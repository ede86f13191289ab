/*
 * Builds and keeps the per-server maglev tables. maglev_update gathers a server's registered
 * targets, each once, sorts them with key_order, and rebuilds through maglev_build only when the
 * seed or the member list differs from the stored table. maglev_mirror copies a table into another
 * SERVERRUN by the same test. maglev_slot is the per-round draw that maglev_pick in the header
 * uses for a flow.
 */
#include "trv/engine/maglev.hpp"

#include "trv/common/flow_hash.hpp"
#include "trv/engine/engine_state.hpp"

#include <algorithm>
#include <vector>

namespace trv {

namespace {

// Distinct values for the third argument of flow_hash, so that a key's offset, skip and per-round
// flow hashes do not coincide.
constexpr uint64_t OFFSET_ROUND = 0x10001, SKIP_ROUND = 0x10002, FLOW_ROUND = 0x20000;

// Compares position by position, so both lists must already be in key_order; a reordered but equal
// list would count as different.
bool same_members(const MAGLEV &m, const MAGLEVMEMBER *in, int count) {
    if (m.count != count) return false;
    for (int i = 0; i < count; ++i)
        if (m.members[i].key != in[i].key || m.members[i].weight != in[i].weight ||
            m.members[i].target != in[i].target)
            return false;
    return true;
}

// Ties on key (two target numbers with the same address and port) are broken by target, so the
// sort gives one order whatever the input order was.
bool key_order(const MAGLEVMEMBER &a, const MAGLEVMEMBER &b) {
    if (a.key != b.key) return a.key < b.key;
    return a.target < b.target;
}

} // namespace

uint32_t maglev_slot(uint64_t seed, uint64_t key, int round) {
    return hash_below(flow_hash(seed, key, FLOW_ROUND + static_cast<uint64_t>(round)),
                      MAGLEV_SLOTS);
}

void maglev_build(uint64_t seed, const MAGLEVMEMBER *members, int count, uint16_t *slots) {
    // With no members every slot stays 0, the "no target" value.
    std::fill(slots, slots + MAGLEV_SLOTS, uint16_t{0});
    if (count <= 0) return;
    std::vector<MAGLEVMEMBER> order(members, members + count);
    // Sorting a copy makes the table depend only on the set of members, not on the order of the
    // caller's list.
    std::sort(order.begin(), order.end(), key_order);
    struct Walk {
        uint32_t next, skip;
    };
    std::vector<Walk> walk(order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        walk[i].next = hash_below(flow_hash(seed, order[i].key, OFFSET_ROUND), MAGLEV_SLOTS);
        // The skip lies in 1 to MAGLEV_SLOTS - 1, and since the slot count is prime, stepping by
        // it visits every slot before repeating.
        walk[i].skip = 1 + hash_below(flow_hash(seed, order[i].key, SKIP_ROUND), MAGLEV_SLOTS - 1);
    }
    auto step = [](const Walk &w) {
        uint32_t n = w.next + w.skip;
        // next and skip are both below MAGLEV_SLOTS, so one subtraction suffices: next 65000, skip
        // 1000 gives 66000, then 463.
        return n >= MAGLEV_SLOTS ? n - MAGLEV_SLOTS : n;
    };
    std::vector<bool> taken(MAGLEV_SLOTS, false);
    uint32_t filled = 0;
    while (filled < MAGLEV_SLOTS) {
        for (size_t i = 0; i < order.size() && filled < MAGLEV_SLOTS; ++i) {
            // A member of weight 2 claims two slots each round against one for weight 1, ending
            // near two thirds of the table; maglev_update gives every weight at least 1, so each
            // round fills something.
            for (int turn = 0; turn < order[i].weight && filled < MAGLEV_SLOTS; ++turn) {
                Walk &w = walk[i];
                while (taken[w.next]) w.next = step(w);
                taken[w.next] = true;
                slots[w.next] = order[i].target;
                w.next = step(w);
                ++filled;
            }
        }
    }
}

uint64_t maglev_seed(const EngineState &t) {
    // Read as 32 unsigned bits, then widened: a parameter of -1 becomes 4294967295, not a
    // sign-extended 64-bit value.
    return static_cast<uint64_t>(static_cast<uint32_t>(t.params.get(P_HASHSEED)));
}

void maglev_update(EngineState &t, int server) {
    const SERVER &s = t.cfg.servers[server];
    SERVERRUN &run = t.srun[server];
    // A disabled server or another method holds no table, which frees its memory.
    if (!s.enabled || s.method != METHOD_MAGLEV) {
        run.maglev.reset();
        return;
    }
    MAGLEVMEMBER in[MAX_SERVER_TARGETS];
    int count = 0;
    for (int i = 0; i < s.ntargets; ++i) {
        int n = s.targets[i];
        // Target numbers outside 1 to MAX_TARGETS are skipped.
        if (n < 1 || n > MAX_TARGETS) continue;
        const TARGET &g = t.cfg.targets[n];
        // A target listed twice counts once: its weight says its share.
        if (!g.registered ||
            std::any_of(in, in + count, [&](const MAGLEVMEMBER &m) { return m.target == n; }))
            continue;
        in[count++] = MAGLEVMEMBER{maglev_key(g.ipaddr, g.port), std::max(g.weight, 1),
                                   static_cast<uint16_t>(n)};
    }
    // Sorted before the comparison below, because the stored members are kept in key order.
    std::sort(in, in + count, key_order);
    uint64_t seed = maglev_seed(t);
    // An unchanged table is kept, so flows keep their slots and the build is not repeated.
    if (run.maglev && run.maglev->seed == seed && same_members(*run.maglev, in, count)) return;
    if (!run.maglev) run.maglev = std::make_unique<MAGLEV>();
    MAGLEV &m = *run.maglev;
    m.seed = seed;
    m.count = count;
    std::copy(in, in + count, m.members);
    maglev_build(seed, in, count, m.slots);
}

void maglev_update_all(EngineState &t) {
    // Server numbers run from 1 to MAX_SERVERS.
    for (int n = 1; n <= MAX_SERVERS; ++n) maglev_update(t, n);
}

void maglev_mirror(SERVERRUN &copy, const SERVERRUN &run) {
    if (!run.maglev) {
        copy.maglev.reset();
        return;
    }
    const MAGLEV &m = *run.maglev;
    // Skips copying the whole slot array when seed and members already match.
    if (copy.maglev && copy.maglev->seed == m.seed &&
        same_members(*copy.maglev, m.members, m.count))
        return;
    if (!copy.maglev) copy.maglev = std::make_unique<MAGLEV>();
    *copy.maglev = m;
}

} // namespace trv
