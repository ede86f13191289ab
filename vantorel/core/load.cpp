#include "vantorel/core/load.hpp"
#include "vantorel/core/rounding.hpp"

#include <algorithm>

namespace vantorel {

int CpuSampler::sample(const ProcessorTimes &now) {
    int64_t busy = now.kernel + now.user - now.idle;
    bool first = !has_previous_;
    // Unsigned subtraction: counters that jumped wildly must not overflow.
    int64_t difference =
        static_cast<int64_t>(static_cast<uint64_t>(busy) - static_cast<uint64_t>(previous_busy_));
    previous_busy_ = busy;
    has_previous_ = true;
    // The busy time since boot says nothing about the last second.
    if (first) return 1;
    double load = round_half_even(static_cast<double>(difference) / 100000.0);
    // A timer that fired late stretches a fully busy second beyond 100; it
    // is still a fully busy processor, not an idle one.
    if (load > 100) return 100;
    if (load <= 0) return 1;
    return static_cast<int>(load);
}

int History::push(int sample) {
    std::rotate(entries_.begin(), entries_.begin() + 1, entries_.end());
    entries_.back() = sample;
    return average();
}

int History::average() const {
    double sum = 0;
    int count = 0;
    for (int e : entries_)
        if (e != -1) {
            sum += e;
            ++count;
        }
    if (count == 0) return 1;
    double average = round_half_even(sum / count);
    return average < 1 ? 1 : static_cast<int>(average);
}

std::string History::text(const char *eol) const {
    std::string out;
    for (int e : entries_) out += std::to_string(e) + eol;
    return out;
}

} // namespace vantorel
