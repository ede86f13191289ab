/*
 * Samples each target's sent and received byte counters into a ring: a thread per target calls
 * bw_sample, then again after each one-second worker_sleep, for as long as worker_sleep returns
 * true.
 */
#include "trv/health/bandwidth.hpp"

#include "trv/common/clock.hpp"
#include "trv/common/threads.hpp"
#include "trv/engine/engine_state.hpp"
#include "trv/health/scripts.hpp"
#include "trv/health/spawn.hpp"

#include <chrono>
#include <iterator>
#include <thread>

namespace trv {

namespace {

struct BWTHREAD {
    EngineState *t;
    int n;
};

void *bw_thread(void *arg) {
    // The thread owns the argument once started: it copies it, then frees it.
    BWTHREAD a = *static_cast<BWTHREAD *>(arg);
    delete static_cast<BWTHREAD *>(arg);
    thread_block_signals();
    do {
        bw_sample(*a.t, a.n);
    } while (worker_sleep(*a.t, std::chrono::seconds(1)));
    return nullptr;
}

} // namespace

void bw_sample(EngineState &t, int n) {
    TARGETRUN &r = t.trun[n];
    unsigned now = uptime_peek(t);
    BWSAMPLE &s = r.bw_ring[r.bw_pos];
    s.time = static_cast<int32_t>(now);
    s.bsent = r.bsent.get();
    s.brcvd = r.brcvd.get();
    // The oldest sample is overwritten next: with a ring of N entries, position N-1 wraps to 0.
    r.bw_pos = (r.bw_pos + 1) % static_cast<int32_t>(std::size(r.bw_ring));
}

void bw_thread_start(EngineState &t, int n) {
    auto *arg = new BWTHREAD{&t, n};
    // A thread that did not start never took the argument, so it is freed here.
    if (!thread_start(t, bw_thread, arg)) delete arg;
}

} // namespace trv
