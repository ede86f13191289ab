// The health module's state: the run-time side of the checks, alerts and
// plugins, kept apart from the configuration records that only say what to
// check.
#pragma once

#include "trv/engine/engine_state.hpp"
#include "trv/health/children_types.hpp"

namespace trv {

// One check of a target or of the gateway as the scheduler runs it.
struct CHECK {
    int32_t interval = 0;  // the interval of the run under way (a script's)
    uint32_t next_due = 0; // uptime second it is due; 0: not scheduled
    int32_t last_ok = 0;   // uptime second of its last success; 0: none
    bool running = false;  // a run is under way (a script's child)
};

// What health keeps of each target while the daemon runs; the target's
// record holds only what the operator set.
struct TARGETHEALTH {
    bool started = false; // the checks run since the first enable
    CHECK script;
    CHECK ping, tcpopen, agent;
    int32_t ping_seq = 0;   // sequence number of the next echo request
    uint32_t step_due = 0;  // the second its next probe step is expected in
    uint32_t alert_due = 0; // the next look at the pending alerts
    // Set at a transition, taken when the command is started; the status
    // text is the latest captured at a transition of its kind.
    int32_t alert_pending = 0, upalert_pending = 0;
    char alert_status[512] = {};
    char upalert_status[512] = {};
};

// The gateway's checks while the daemon runs.
struct GATEWAYHEALTH {
    CHECK ping, arp;
    int32_t ping_seq = 0;
    uint32_t step_due = 0; // the second its next probe step is expected in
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
    TARGETHEALTH checks[MAX_TARGETS + 1];
    GATEWAYHEALTH gateway;
    PLUGINRUN plugins[MAX_SERVERS + 1];
};

} // namespace trv
