// The processor load: one sample a second of the first processor's busy
// time, and the average over the last three minutes that queries are
// answered with.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace vantorel {

// Times of one processor since boot in 100-ns units; the kernel time
// includes the idle time, as Windows counts them.
struct ProcessorTimes {
    int64_t idle = 0;
    int64_t kernel = 0;
    int64_t user = 0;
};

// Turns successive readings, one a second, into the busy percentage of each
// second: 1 to 100, never 0, which the balancer would read as "down".
class CpuSampler {
  public:
    int sample(const ProcessorTimes &now);

  private:
    int64_t previous_busy_ = 0;
    bool has_previous_ = false;
};

inline constexpr size_t HISTORY_LEN = 180;
inline constexpr const char *HISTORY_FILE = "CPULoad.bin";

// The last 180 samples, oldest first; -1 marks a second without a sample.
class History {
  public:
    History() { entries_.fill(-1); }
    // Shifts the oldest sample out, appends `sample` and returns the new
    // average.
    int push(int sample);
    // The average of the samples so far (at least 1), halves to even.
    int average() const;
    // The file's text: one decimal line per entry, oldest first, each ended
    // by `eol`.
    std::string text(const char *eol) const;
    int at(size_t i) const { return entries_[i]; }

  private:
    std::array<int, HISTORY_LEN> entries_;
};

} // namespace vantorel
