// The command language's state: the command table and the interpreter.
#pragma once

#include "trv/command/interp_types.hpp"
#include "trv/health/health_state.hpp"
#include "trv/metrics/metrics_types.hpp"

namespace trv {

struct CommandState : HealthState {
    using HealthState::HealthState;
    CMDHASH cmds;
    INTERP interp;
    // The metrics endpoint's settings, and the view its thread serves.
    METRICSSTATE metrics;
    // Serves the frames waiting on the network slots, once, for a command
    // that writes a large table in pieces (set by the process; may be empty).
    void (*serve_frames)(CommandState &t) = nullptr;
};

} // namespace trv
