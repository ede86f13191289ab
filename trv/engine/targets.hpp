// Whether targets are operational and usable for new sessions.
#pragma once

#include <cstdint>

namespace trv {

struct EngineState;
struct ARPENTRY;

// The ARP part of a target's health: the entry exists and, unless it is a
// loopback target's, it was answered and is not older than `arptimeout`.
bool target_arp_up(EngineState &t, const ARPENTRY *e, unsigned now);
// Stores the health verdict of target n (1 up, 0 down), which the health
// module computes whenever something it depends on changes; the data path
// reads it and never judges the checks itself.
void target_set_status(EngineState &t, int n, int up);
// The stored verdict.
bool target_up(const EngineState &t, int n);
// Soft-disable, load and session limits, then the stored verdict.
bool target_usable(EngineState &t, int n);
// The figure v (agent value, sessions, bandwidth) after scale and offset.
int64_t effective_load(const EngineState &t, int n, int64_t v);

// Stores target n's byte counters with the current time in its ring.
void bw_sample(EngineState &t, int n);
// One sample of every enabled target: the tick's, once a second.
void targets_sample(EngineState &t);

// Per-target traffic rates from the ring of one sample a second that the
// tick keeps.
// Bytes per second received from (in) and sent to (out) the target, over the
// ten seconds the ring spans; total is their sum.
struct BWRATES {
    uint32_t in = 0;
    uint32_t out = 0;
    uint32_t total = 0;
};

// The rates against the oldest sample; 0 while that slot is empty or from
// this very second.
BWRATES bw_rates(EngineState &t, int n);
inline uint32_t target_bwin(EngineState &t, int n) {
    return bw_rates(t, n).in;
}
inline uint32_t target_bwout(EngineState &t, int n) {
    return bw_rates(t, n).out;
}
inline uint32_t target_bw(EngineState &t, int n) {
    return bw_rates(t, n).total;
}

// Age test of a check: passed while now - lastok < timeout (unsigned).
inline bool check_young(unsigned now, int32_t lastok, int32_t timeout) {
    return now - static_cast<uint32_t>(lastok) < static_cast<uint32_t>(timeout);
}
// A configured check passes once it has succeeded and while that is young.
inline bool check_passed(unsigned now, int32_t lastok, int32_t timeout) {
    return lastok != 0 && check_young(now, lastok, timeout);
}

} // namespace trv
