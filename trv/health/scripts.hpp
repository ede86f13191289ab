// Target health-check scripts, their placeholders, and commands run once in
// a thread of their own (gateway alerts, VRRP state scripts).
#pragma once

#include "trv/common/wire_types.hpp"

#include <cstddef>

namespace trv {

struct EngineState;

// Command fields are 160 bytes: at most 159 characters.
constexpr size_t SCRIPT_SIZE = 160;

// Replaces the first occurrence of the placeholder in the SCRIPT_SIZE buffer
// by the value, unless the result would reach SCRIPT_SIZE characters; then
// the placeholder stays. Returns whether it replaced.
bool script_substitute(char *buf, const char *placeholder, const char *value);

// Fills in `$ipaddr$`, `$port$`, `$target$` and `$status$` of target n, in
// this order, each at its first occurrence.
void script_placeholders(char *buf, int n, IP4ADDR ipaddr, be16 port, const char *status);

// One turn of the script thread of target n: runs the script when the target
// is enabled and has one with an interval, records the outcome in
// `script_lastok`, and returns the seconds to wait before the next turn. It
// sees the target as the main thread last published it (target_publish).
int script_step(EngineState &t, int n);

// Starts the two threads of target n (script, alert) in
// this order and sets `checks_started`, unless it is already set: they are
// started once per target number and never stopped. Main thread.
void target_threads_start(EngineState &t, int n);

// Starts a thread that runs the command once, without placeholders, and ends.
void script_run_detached(EngineState &t, const char *command);

} // namespace trv
