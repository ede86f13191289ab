// Which virtual addresses this node can serve now, published for a route
// announcer (see trv/common/served_file.hpp).
#pragma once

#include "trv/common/served_file.hpp"

#include <cstdint>

namespace trv {

struct EngineState;

// The main thread's side of the publication: the mapped record (none
// without a run directory, as in tests) and what makes it stale.
struct SERVEDPUB {
    SERVEDRECORD *record = nullptr;
    // A target's verdict changed since the last publication.
    int32_t dirty = 1;
    // Whether this node was a VRRP backup at the last publication.
    int32_t backup = -1;
};

// A target can take a server's new sessions as far as its health and the
// operator say (the load limits, which change with every session, do not
// move routes).
bool target_serving(const EngineState &t, int n);
// Every registered server's address (not `any`), once, in ascending order,
// flagged when it can be served now: some enabled server on it has a
// serving target or backup, and this node is no VRRP backup. The count.
uint32_t served_compute(const EngineState &t, uint64_t *entries);
// Computes and writes the record (no system call): after commands, at the
// tick, and whenever a verdict or the VRRP role changed.
void served_publish(EngineState &t);
// The same, only when a verdict or the VRRP role changed: once a pass of
// the main loop.
void served_publish_if_changed(EngineState &t);

} // namespace trv
