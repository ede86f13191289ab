// Target health-check scripts, their placeholders, and commands run once
// (gateway alerts, VRRP state scripts); all of them children that the main
// loop watches (trv/health/children.hpp).
#pragma once

#include "trv/common/wire_types.hpp"

#include <cstddef>

namespace trv {

struct EngineState;
struct HealthState;

// Command fields are 160 bytes: at most 159 characters.
constexpr size_t SCRIPT_SIZE = 160;

// Replaces the first occurrence of the placeholder in the SCRIPT_SIZE buffer
// by the value, unless the result would reach SCRIPT_SIZE characters; then
// the placeholder stays. Returns whether it replaced.
bool script_substitute(char *buf, const char *placeholder, const char *value);

// Fills in `$ipaddr$`, `$port$`, `$target$` and `$status$` of target n, in
// this order, each at its first occurrence.
void script_placeholders(char *buf, int n, IP4ADDR ipaddr, be16 port, const char *status);

// Starts target n's script when it is due and none runs: first one second
// after the target's first enable, then its interval after the end of the
// last run. A target that is disabled or has no script (or no interval) is
// looked at again a second later. The script runs at most its time-out.
void script_schedule(HealthState &h, int n);

// The end of target n's script with its wait status (-1: it could not be
// started): records the outcome and when it is due next, and judges the
// target again.
void script_finish(HealthState &h, int n, int status);

// The first enable of target n: its script is due a second later, its alerts
// are looked at every ten seconds from then on. Once per target number.
void target_checks_start(HealthState &h, int n);

// Starts the command once as a watched child, without placeholders, and
// does not wait for it (the VRRP state scripts, the gateway's alerts).
void script_run_detached(EngineState &t, const char *command);

// Once a second: ends children past their bounds, then starts the scripts
// and alerts that are due, for every target whose checks have started.
void health_tick(HealthState &h);

} // namespace trv
