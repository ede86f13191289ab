// Whether the gateway is operational.
#pragma once

namespace trv {

struct HealthState;

// Recomputes the gateway's status from its checks and its ARP entry; a change
// is logged and runs the gateway's alert or upalert command.
int gateway_evaluate(HealthState &t);

} // namespace trv
