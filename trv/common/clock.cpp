#include "trv/common/clock.hpp"

#include "trv/common/core.hpp"
#include "trv/common/platform.hpp"

#include <cstdlib>

namespace trv {

time_t SystemPlatform::now() {
    return time(nullptr);
}
void SystemPlatform::exit(int code) {
    ::exit(code);
}

unsigned uptime_seconds(CoreState &t) {
    // Counts the seconds in which it was asked: it rises by one whenever the
    // elapsed wall time differs from the last look, so setting the wall clock
    // neither stops it nor makes it jump.
    UPTIMECLOCK &c = t.uptime;
    std::thread::id self = std::this_thread::get_id();
    std::thread::id owner = c.owner.load(std::memory_order_relaxed);
    if (owner != self &&
        (owner != std::thread::id{} || !c.owner.compare_exchange_strong(owner, self)))
        return uptime_peek(t);
    time_t now = t.os->now();
    if (c.start == 0) {
        c.start = now;
        return c.counter.load(std::memory_order_relaxed);
    }
    time_t elapsed = now - c.start;
    if (elapsed != c.last_elapsed) {
        c.last_elapsed = elapsed;
        c.counter.fetch_add(1, std::memory_order_relaxed);
    }
    return c.counter.load(std::memory_order_relaxed);
}

unsigned uptime_peek(const CoreState &t) {
    return t.uptime.counter.load(std::memory_order_relaxed);
}

} // namespace trv
