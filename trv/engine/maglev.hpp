// The `maglev` method: its table, built when the configuration changes, and
// the lookup of a flow.
#pragma once

#include "trv/common/byteorder.hpp"
#include "trv/common/wire_types.hpp"
#include "trv/engine/maglev_types.hpp"

#include <cstdint>

namespace trv {

struct EngineState;

// The builder's identity of a target or the key of a flow: host order, so
// that every node computes the same value.
inline uint64_t maglev_key(const IP4ADDR &a, be16 port) {
    return uint64_t{get32(a.b)} << 16 | get16(reinterpret_cast<const unsigned char *>(&port));
}

// Fills `slots` (MAGLEV_SLOTS entries) from `count` members of any number:
// each member's preference order comes from two hashes of its key (offset and
// skip), and the members, taken in key order, claim their next preferred free
// slot in turns, `weight` turns a round. Depends on nothing but the seed and
// the members (not their order). Allocates its work space: for command time.
void maglev_build(uint64_t seed, const MAGLEVMEMBER *members, int count, uint16_t *slots);

// The slot of a flow key in draw `round` (0 first).
uint32_t maglev_slot(uint64_t seed, uint64_t key, int round);

// Brings the table of server n in line with its configuration: built when
// the server is enabled with the `maglev` method, rebuilt only when the
// registered targets of its list, their addresses, ports or weights, or the
// seed changed, released when it no longer uses one.
void maglev_update(EngineState &t, int server);
// The same for every server (a target registered or unregistered, the seed
// changed).
void maglev_update_all(EngineState &t);
// The `hashseed` parameter as the hashes take it: every node's tables and
// flow keys agree only when they read it alike.
uint64_t maglev_seed(const EngineState &t);

// How a flow's target is found in a table; `usable` judges a target.
struct MAGLEVPICK {
    uint32_t slot = 0; // the flow's first slot
    int first = 0;     // the target the table holds there
    int target = 0;    // the choice: first, or the second choice; 0 none
    int round = 0;     // the draw that found it, MAGLEV_ROUNDS + 1 for the walk
};

template <class Usable>
MAGLEVPICK maglev_pick(const MAGLEV &m, uint64_t key, bool stop, Usable usable) {
    MAGLEVPICK p;
    if (m.count == 0) return p;
    p.slot = maglev_slot(m.seed, key, 0);
    p.first = m.slots[p.slot];
    if (usable(p.first)) {
        p.target = p.first;
        return p;
    }
    if (stop) return p;
    // Further draws for this flow alone: flows of usable targets stay where
    // they are, and those of the target that is down spread like the rest.
    for (int r = 1; r <= MAGLEV_ROUNDS; ++r) {
        int n = m.slots[maglev_slot(m.seed, key, r)];
        if (usable(n)) {
            p.target = n;
            p.round = r;
            return p;
        }
    }
    // Most targets down: the members in key order from a point of the flow's.
    auto start = static_cast<int>(maglev_slot(m.seed, key, MAGLEV_ROUNDS + 1) %
                                  static_cast<uint32_t>(m.count));
    for (int i = 0; i < m.count; ++i) {
        int n = m.members[(start + i) % m.count].target;
        if (usable(n)) {
            p.target = n;
            p.round = MAGLEV_ROUNDS + 1;
            return p;
        }
    }
    return p;
}

// Makes `copy`'s table the same as `run`'s (none when it has none); a
// table that is already the same is left as it is.
struct SERVERRUN;
void maglev_mirror(SERVERRUN &copy, const SERVERRUN &run);

} // namespace trv
