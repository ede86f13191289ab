// The log of the last 100 answered queries and the page that shows it.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

namespace vantorel {

inline constexpr size_t QUERY_LOG_LEN = 100;

// One entry: who asked, for which target, what it got and when (`when` is
// the local date and time as the system writes them).
std::string query_entry(const std::string &address, unsigned port, uint16_t target, int value,
                        const std::string &when);

// Entry 0 is the oldest; an empty string is no entry.
class QueryLog {
  public:
    void push(std::string entry);
    // The newest entry first, each followed by a rule.
    std::string page() const;
    const std::string &at(size_t i) const { return entries_[i]; }

  private:
    std::array<std::string, QUERY_LOG_LEN> entries_;
};

// What the timer, the UDP reader and the page's connections share. The value
// and the log are read and written under one lock, so a page never shows a
// half-written entry and a reply never a half-stored value.
class AgentState {
  public:
    void set_value(int value);
    int value() const;
    void record(std::string entry);
    std::string page() const;

  private:
    mutable std::mutex lock_;
    int value_ = 0; // 0 until the first sample: "down" to the balancer
    QueryLog log_;
};

} // namespace vantorel
