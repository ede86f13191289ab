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
    TARGET &tg = t.cfg.targets[n];
    unsigned now = uptime_peek(t);
    std::lock_guard<std::mutex> g(tg.target_lock);
    BWSAMPLE &s = tg.bw_ring[tg.bw_pos];
    s.time = static_cast<int32_t>(now);
    s.bsent = tg.bsent;
    s.brcvd = tg.brcvd;
    tg.bw_pos = (tg.bw_pos + 1) % static_cast<int32_t>(std::size(tg.bw_ring));
}

void bw_thread_start(EngineState &t, int n) {
    auto *arg = new BWTHREAD{&t, n};
    if (!thread_start(t, bw_thread, arg)) delete arg;
}

} // namespace trv
