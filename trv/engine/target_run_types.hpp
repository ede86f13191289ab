// What the engine keeps of each target and server while the daemon runs:
// the health verdict the selection reads, the selection's own state and the
// traffic counters. The configuration records (TARGET, SERVER) hold only
// what the operator set; these tables are indexed by the same numbers.
#pragma once

#include "trv/common/counter.hpp"
#include "trv/engine/maglev_types.hpp"

#include <cstdint>
#include <memory>

namespace trv {

struct BWSAMPLE {
    uint64_t bsent = 0;
    uint64_t brcvd = 0;
    int32_t time = 0;
};

struct TARGETRUN {
    // The health verdict (enabled, ARP and every configured check passed),
    // stored when a check result or a command changes it; the selection
    // reads it instead of judging the checks again for every frame.
    int32_t status = 0;
    int32_t agent_value = 0; // the agent's last figure, for the load methods
    // The last random/rndagent choice: candidate mark, effective agent value
    // and derived weight (shown by the diagnostics).
    int32_t sel_mark = 0;
    int32_t sel_agent = 0;
    int32_t sel_weight = 0;
    // Written by the data path only; other threads read them live.
    OWNEDCOUNT<uint32_t> sessions;
    OWNEDCOUNT<uint64_t> created; // sessions ever given to the target
    OWNEDCOUNT<uint64_t> psent, bsent, prcvd, brcvd;
    // One sample of the byte counters a second, taken by the tick, for the
    // bandwidth rates.
    BWSAMPLE bw_ring[10];
    int32_t bw_pos = 0;
};

struct SERVERRUN {
    int32_t rr_next = 0;     // round robin's next position; -1: no targets
    int32_t backup_next = 0; // the backup list's next position; -1: none
    // The `maglev` table, only while the server is enabled with that method.
    std::unique_ptr<MAGLEV> maglev;
    // The session table's entries of this server, and how many were ever
    // made; written by the data path only.
    OWNEDCOUNT<uint32_t> sessions;
    OWNEDCOUNT<uint64_t> created;
};

} // namespace trv
