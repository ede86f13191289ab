// Target alert commands: run as children by the health tick, in cycles of
// ten seconds from the target's first enable, after the health evaluation
// flagged a down or up transition.
#pragma once

#include "trv/health/children_types.hpp"

namespace trv {

struct HealthState;

// Seconds between two looks at a target's pending alerts.
constexpr unsigned ALERT_CYCLE = 10;

// One cycle of target n: starts the pending alert, or when none is pending
// the pending upalert, each with its placeholders and the status text
// captured at its transition; an upalert pending behind an alert starts
// when the alert ends. A pending flag stays set while its command is empty;
// while an alert of the target still runs, the cycle passes.
void alert_step(HealthState &h, int n);

// Runs alert_step when target n's cycle has come round.
void alert_schedule(HealthState &h, int n);

// The end of target n's alert or upalert: an upalert that is pending starts.
void alert_finish(HealthState &h, int n, ChildKind kind);

} // namespace trv
