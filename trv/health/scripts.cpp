/*
 * Runs each target's health-check script as a watched child, turns its wait status into the script
 * check's success time, and then has the target judged again. health_tick drives this once a
 * second: script_schedule starts a due script with its placeholders filled in, and child_ended
 * routes a finished child to script_finish or to the alerts. Each target's CHECK record carries
 * the state between these calls: next_due (0 until target_checks_start), running, interval and
 * last_ok.
 */
#include "trv/health/scripts.hpp"

#include "trv/common/clock.hpp"
#include "trv/common/eventlog.hpp"
#include "trv/engine/targets.hpp"
#include "trv/health/alerts.hpp"
#include "trv/health/children.hpp"
#include "trv/health/health_state.hpp"
#include "trv/health/verdict.hpp"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/wait.h>

namespace trv {

bool script_substitute(char *buf, const char *placeholder, const char *value) {
    char *p = strstr(buf, placeholder);
    if (p == nullptr) return false;
    size_t len = strlen(buf), plen = strlen(placeholder), vlen = strlen(value);
    // The placeholder lies inside buf, so len - plen cannot wrap; the result and its NUL must fit
    // in SCRIPT_SIZE bytes.
    if (len - plen + vlen >= SCRIPT_SIZE) return false;
    // Moves the tail together with its NUL. For "ping $port$" (11 characters, placeholder at 5)
    // and "80", 11 - 5 - 6 + 1 = 1 byte moves, the NUL alone, and the result is "ping 80".
    memmove(p + vlen, p + plen, len - static_cast<size_t>(p - buf) - plen + 1);
    memcpy(p, value, vlen);
    return true;
}

void script_placeholders(char *buf, int n, IP4ADDR ipaddr, be16 port, const char *status) {
    // Every value is digits, dots, letters, commas and colons, so nothing
    // substituted can change what the shell makes of the command.
    char addr[16], number[12], portnum[8];
    // 16 bytes hold the longest dotted quad with its NUL; the port is converted from network order
    // first.
    snprintf(addr, sizeof addr, "%u.%u.%u.%u", ipaddr.b[0], ipaddr.b[1], ipaddr.b[2], ipaddr.b[3]);
    snprintf(portnum, sizeof portnum, "%u", static_cast<unsigned>(ntohs(port)));
    snprintf(number, sizeof number, "%d", n);
    // A placeholder whose value does not fit stays as it is, and the later ones are still tried.
    script_substitute(buf, "$ipaddr$", addr);
    script_substitute(buf, "$port$", portnum);
    script_substitute(buf, "$target$", number);
    script_substitute(buf, "$status$", status);
}

void script_schedule(HealthState &h, int n) {
    const TARGET &tg = h.cfg.targets[n];
    CHECK &sc = h.checks[n].script;
    unsigned now = uptime_peek(h);
    // A next_due of 0 means target_checks_start has not run for this target; a script that is
    // running is never started a second time.
    if (sc.next_due == 0 || now < sc.next_due || sc.running) return;
    if (!tg.enabled || tg.script[0] == '\0' || tg.script_interval <= 0) {
        // Nothing is started, and the target is looked at again a second later.
        sc.next_due = now + 1;
        return;
    }
    char command[SCRIPT_SIZE];
    snprintf(command, sizeof command, "%s", tg.script);
    // The text walks the tables: only a script that shows it gets it.
    std::string status;
    if (strstr(command, "$status$")) status = target_status_text(h, n);
    script_placeholders(command, n, tg.ipaddr, tg.port, status.c_str());
    // Stored before the start, so that script_finish schedules the next run with the interval of
    // this one.
    sc.interval = tg.script_interval;
    // A success that comes after the time-out could not count any more.
    uint32_t bound = tg.script_timeout > 0 ? static_cast<uint32_t>(tg.script_timeout) : 1;
    if (child_start(h, command, CHILD_SCRIPT, n, bound) < 0) {
        // A child that cannot be started counts as a failed run: last_ok is cleared and the next
        // try is scheduled.
        script_finish(h, n, -1);
        return;
    }
    sc.running = true;
}

void script_finish(HealthState &h, int n, int rc) {
    CHECK &sc = h.checks[n].script;
    sc.running = false;
    bool debug = h.params.get(P_DEBUGSCOPE) == 1;
    if (debug) log_msg(h, 7, "script target %d returned %d", n, rc);
    bool ok = false;
    unsigned now = uptime_peek(h);
    // A status of -1 (not started) and a child ended by a signal both fail; only exit status 0
    // succeeds.
    if (rc == -1) {
        if (debug) log_msg(h, 7, "script call failed for target %d", n);
    } else if (!WIFEXITED(rc)) {
        if (debug) log_msg(h, 7, "WIFEXITED is FALSE for target %d", n);
    } else {
        if (debug) log_msg(h, 7, "WIFEXITED is TRUE for target %d", n);
        ok = WEXITSTATUS(rc) == 0;
        if (debug) {
            if (ok) {
                log_msg(h, 7, "setting lastok of target %d to %d", n, static_cast<int>(now));
            } else {
                log_msg(h, 7, "setting lastok of target %d to 0", n);
            }
        }
    }
    // 0 marks a failure; a success records the current second, which the verdict compares with the
    // script time-out.
    sc.last_ok = ok ? static_cast<int32_t>(now) : 0;
    // The next run counts from the end of this one and is never less than a second later.
    sc.next_due = now + static_cast<uint32_t>(sc.interval > 0 ? sc.interval : 1);
    target_evaluate(h, n);
}

void target_checks_start(HealthState &h, int n) {
    TARGETHEALTH &th = h.checks[n];
    // Runs once per target number, so a later enable leaves the schedule as it is.
    if (th.started) return;
    unsigned now = uptime_peek(h);
    th.script.next_due = now + 1;
    th.alert_due = now + ALERT_CYCLE;
    if (h.params.get(P_DEBUGSCOPE) == 1) log_msg(h, 7, "script thread started for target %d", n);
    th.started = true;
}

void script_run_detached(EngineState &t, const char *command) {
    if (command == nullptr || command[0] == '\0') return;
    // The hook is set on the daemon's record only, which holds health's.
    HealthState &h = static_cast<HealthState &>(t);
    // Notification children carry target 0 and are bounded by CHILD_RUN_MAX; child_ended does
    // nothing when they end.
    if (child_start(h, command, CHILD_NOTIFY, 0, CHILD_RUN_MAX) < 0)
        log_msg(h, 3, "unable to start notification script");
}

void health_tick(HealthState &h) {
    // Children past their bounds are dealt with before any new script or alert is started.
    children_tick(h);
    // Target numbers run from 1 to MAX_TARGETS inclusive.
    for (int n = 1; n <= MAX_TARGETS; ++n) {
        if (!h.checks[n].started) continue;
        script_schedule(h, n);
        alert_schedule(h, n);
    }
}

void child_ended(HealthState &h, const CHILD &c, int status) {
    // Only script children use the wait status; alerts need only their target and kind, and any
    // other kind is not followed up.
    switch (c.kind) {
    case CHILD_SCRIPT:
        script_finish(h, c.target, status);
        break;
    case CHILD_ALERT:
    case CHILD_UPALERT:
        alert_finish(h, c.target, c.kind);
        break;
    default:
        break;
    }
}

} // namespace trv
