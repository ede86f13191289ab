// The health module's state: the run-time side of the checks, alerts and
// plugins, kept apart from the configuration records that only say what to
// check.
#pragma once

#include "trv/engine/engine_state.hpp"
#include "trv/health/children_types.hpp"

namespace trv {

// When a target's script and alerts are due; kept by the health tick.
struct SCRIPTCHECK {
    int32_t interval = 0;   // the interval of the run under way
    uint32_t next_due = 0;  // uptime second the script is due; 0: checks not started
    uint32_t alert_due = 0; // the next look at the pending alerts
    bool running = false;
};

// A server's running plugin: its process and the daemon's ends of its pipes.
struct PLUGINRUN {
    pid_t pid = 0;      // 0: none runs
    int in = -1;        // the plugin's standard input (requests), non-blocking
    int out = -1;       // its standard output (answers), non-blocking
    int unanswered = 0; // requests whose answers came too late and are still due
    int late = 0;       // consecutive requests answered too late
};

struct HealthState : EngineState {
    using EngineState::EngineState;
    HealthState(const HealthState &) = delete;
    HealthState &operator=(const HealthState &) = delete;
    // Children still running are killed with their groups.
    ~HealthState();
    CHILDTABLE children;
    SCRIPTCHECK scripts[MAX_TARGETS + 1];
    PLUGINRUN plugins[MAX_SERVERS + 1];
};

} // namespace trv
