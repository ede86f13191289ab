/*
 * Keeps the last hundred query entries as text, together with the value that replies are built
 * from, shared between threads through AgentState. QueryLog is a fixed array kept in order by
 * rotation: push drops entry 0, the oldest, and writes the new entry at the end. page walks back
 * from the end and skips the empty slots that have not been filled yet.
 */
#include "vantorel/core/querylog.hpp"

#include <algorithm>

namespace vantorel {

std::string query_entry(const std::string &address, unsigned port, uint16_t target, int value,
                        const std::string &when) {
    // Each line ends with "<br>" because the entries are shown in an HTML page.
    return "Packet from  " + address + ":" + std::to_string(port) + "<br>" +
           "Target: " + std::to_string(target) + " - Return Value: " + std::to_string(value) +
           "<br>" + when + "<br>";
}

void QueryLog::push(std::string entry) {
    // Rotating left by one moves every entry one place toward index 0 and carries the oldest to
    // the back, where it is overwritten.
    std::rotate(entries_.begin(), entries_.begin() + 1, entries_.end());
    entries_.back() = std::move(entry);
}

std::string QueryLog::page() const {
    std::string out;
    // The test "i-- > 0" visits 99 down to 0 and stops before the unsigned index could wrap.
    for (size_t i = QUERY_LOG_LEN; i-- > 0;)
        if (!entries_[i].empty()) out += entries_[i] + "---------------------------------<br>";
    return out;
}

void AgentState::set_value(int value) {
    std::lock_guard guard(lock_);
    value_ = value;
}

int AgentState::value() const {
    std::lock_guard guard(lock_);
    return value_;
}

void AgentState::record(std::string entry) {
    std::lock_guard guard(lock_);
    log_.push(std::move(entry));
}

std::string AgentState::page() const {
    std::lock_guard guard(lock_);
    // The whole page is built under the lock, so it is one consistent snapshot while record waits.
    return log_.page();
}

} // namespace vantorel
