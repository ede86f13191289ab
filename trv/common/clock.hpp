// The daemon's seconds counter: every time stamp in the tables is one of these.
#pragma once

#include <ctime>

namespace trv {

struct Trv;

struct UPTIMECLOCK {
    time_t start = 0; // wall clock of the first call, 0 = not started
    time_t last_elapsed = 0;
    unsigned counter = 0;
};

unsigned uptime_seconds(Trv &t);

} // namespace trv
