#include "trv/health/alerts.hpp"

#include "trv/common/clock.hpp"
#include "trv/health/children.hpp"
#include "trv/health/health_state.hpp"
#include "trv/health/scripts.hpp"

#include <cstdio>

namespace trv {

namespace {

bool alert_running(const HealthState &h, int n) {
    return child_running(h, CHILD_ALERT, n) || child_running(h, CHILD_UPALERT, n);
}

// Starts the command when it is set and pending; true when it was taken
// (started, or lost when it could not be: the flag is cleared either way).
bool start_pending(HealthState &h, int n, ChildKind kind, const char *field, int32_t &pending,
                   const char *captured) {
    if (field[0] == '\0' || pending != 1) return false;
    const TARGET &tg = h.cfg.targets[n];
    char command[SCRIPT_SIZE];
    snprintf(command, sizeof command, "%s", field);
    script_placeholders(command, n, tg.ipaddr, tg.port, captured);
    // A transition while it runs sets the flag again and is served later.
    pending = 0;
    child_start(h, command, kind, n, CHILD_RUN_MAX);
    return true;
}

bool start_upalert(HealthState &h, int n) {
    TARGETHEALTH &th = h.checks[n];
    return start_pending(h, n, CHILD_UPALERT, h.cfg.targets[n].upalert, th.upalert_pending,
                         th.upalert_status);
}

} // namespace

void alert_step(HealthState &h, int n) {
    if (alert_running(h, n)) return;
    TARGETHEALTH &th = h.checks[n];
    if (start_pending(h, n, CHILD_ALERT, h.cfg.targets[n].alert, th.alert_pending,
                      th.alert_status) &&
        alert_running(h, n))
        return;
    start_upalert(h, n);
}

void alert_schedule(HealthState &h, int n) {
    TARGETHEALTH &sc = h.checks[n];
    unsigned now = uptime_peek(h);
    if (sc.alert_due == 0 || now < sc.alert_due) return;
    sc.alert_due = now + ALERT_CYCLE;
    alert_step(h, n);
}

void alert_finish(HealthState &h, int n, ChildKind kind) {
    if (kind == CHILD_ALERT && !alert_running(h, n)) start_upalert(h, n);
}

} // namespace trv
