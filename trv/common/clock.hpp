// The daemon's seconds counter: every time stamp in the tables is one of these.
#pragma once

#include <atomic>
#include <ctime>

namespace trv {

struct Trv;

struct UPTIMECLOCK {
    time_t start = 0; // wall clock of the first call, 0 = not started
    time_t last_elapsed = 0;
    // Advanced by the main thread only; other threads read it.
    std::atomic<unsigned> counter{0};
};

// Main thread: looks at the wall clock and advances the counter.
unsigned uptime_seconds(Trv &t);
// Any thread: the counter as the main thread last advanced it.
unsigned uptime_peek(const Trv &t);

} // namespace trv
