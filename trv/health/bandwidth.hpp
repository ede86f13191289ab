// Per-target traffic rates from a ring of one sample a second, kept by the
// target's sampling thread.
#pragma once

#include <cstdint>

namespace trv {

struct Trv;

// Bytes per second received from (in) and sent to (out) the target, over the
// ten seconds the ring spans; total is their sum.
struct BWRATES {
    uint32_t in = 0;
    uint32_t out = 0;
    uint32_t total = 0;
};

// Stores the target's byte counters with the current time in the ring.
void bw_sample(Trv &t, int n);

// The rates against the oldest sample; 0 while that slot is empty or from
// this very second.
BWRATES bw_rates(Trv &t, int n);
inline uint32_t target_bwin(Trv &t, int n) {
    return bw_rates(t, n).in;
}
inline uint32_t target_bwout(Trv &t, int n) {
    return bw_rates(t, n).out;
}
inline uint32_t target_bw(Trv &t, int n) {
    return bw_rates(t, n).total;
}

// Starts the sampling thread of target n: one sample a second, for ever.
void bw_thread_start(Trv &t, int n);

} // namespace trv
