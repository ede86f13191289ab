// The lookup table of a virtual server with the `maglev` method: a
// consistent hash that every balancer node builds alike from the same
// configuration, so that a flow the routers move to another node finds the
// same target there.
#pragma once

#include "trv/config/records_types.hpp"

#include <cstdint>

namespace trv {

// A prime, so that every skip visits every slot; large against the number of
// targets, so that shares differ by at most one slot in 655 for 100 targets.
constexpr uint32_t MAGLEV_SLOTS = 65537;
// Further draws into the table for a flow whose target is not usable, before
// the walk over the members.
constexpr int MAGLEV_ROUNDS = 4;

// One target as the builder sees it: its identity for the permutation
// (address and port), its weight and the number the table stores.
struct MAGLEVMEMBER {
    uint64_t key = 0; // address << 16 | port, host order
    int32_t weight = 1;
    uint16_t target = 0;
};

struct MAGLEV {
    uint64_t seed = 0;
    // The registered targets of the server's list, each once, in key order:
    // what the table was built from, and the order of the last-resort walk.
    MAGLEVMEMBER members[MAX_SERVER_TARGETS];
    int32_t count = 0;
    uint16_t slots[MAGLEV_SLOTS] = {};
};

} // namespace trv
