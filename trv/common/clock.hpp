// The daemon's seconds counter: every time stamp in the tables is one of these.
#pragma once

#include <atomic>
#include <ctime>
#include <thread>

namespace trv {

struct CoreState;

struct UPTIMECLOCK {
    time_t start = 0; // wall clock of the first call, 0 = not started
    time_t last_elapsed = 0;
    // Advanced by the main thread only; other threads read it.
    std::atomic<unsigned> counter{0};
    // The thread that started the clock: the only one that advances it.
    std::atomic<std::thread::id> owner{};
};

// Main thread: looks at the wall clock and advances the counter. The first
// caller owns the clock; in any other thread this is uptime_peek, so that a
// second is never counted twice.
unsigned uptime_seconds(CoreState &t);
// Any thread: the counter as the main thread last advanced it.
unsigned uptime_peek(const CoreState &t);

} // namespace trv
