#include "trv/health/scripts.hpp"

#include "trv/common/clock.hpp"
#include "trv/common/eventlog.hpp"
#include "trv/common/threads.hpp"
#include "trv/engine/engine_state.hpp"
#include "trv/engine/targets.hpp"
#include "trv/health/alerts.hpp"
#include "trv/health/spawn.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <thread>

namespace trv {

namespace {

struct SCRIPTTHREAD {
    EngineState *t;
    int n;
};

void *script_thread(void *arg) {
    SCRIPTTHREAD a = *static_cast<SCRIPTTHREAD *>(arg);
    delete static_cast<SCRIPTTHREAD *>(arg);
    thread_block_signals();
    if (a.t->params.get(P_DEBUGSCOPE) == 1) {
        log_msg(*a.t, 7, "script thread started for target %d", a.n);
    }
    int wait = 1;
    while (worker_sleep(*a.t, std::chrono::seconds(wait))) wait = script_step(*a.t, a.n);
    return nullptr;
}

void *detached_thread(void *arg) {
    char *command = static_cast<char *>(arg);
    thread_block_signals();
    run_command(command);
    delete[] command;
    return nullptr;
}

} // namespace

bool script_substitute(char *buf, const char *placeholder, const char *value) {
    char *p = strstr(buf, placeholder);
    if (p == nullptr) return false;
    size_t len = strlen(buf), plen = strlen(placeholder), vlen = strlen(value);
    if (len - plen + vlen >= SCRIPT_SIZE) return false;
    memmove(p + vlen, p + plen, len - static_cast<size_t>(p - buf) - plen + 1);
    memcpy(p, value, vlen);
    return true;
}

void script_placeholders(char *buf, int n, IP4ADDR ipaddr, be16 port, const char *status) {
    // Every value is digits, dots, letters, commas and colons, so nothing
    // substituted can change what the shell makes of the command.
    char addr[16], number[12], portnum[8];
    snprintf(addr, sizeof addr, "%u.%u.%u.%u", ipaddr.b[0], ipaddr.b[1], ipaddr.b[2], ipaddr.b[3]);
    snprintf(portnum, sizeof portnum, "%u", static_cast<unsigned>(ntohs(port)));
    snprintf(number, sizeof number, "%d", n);
    script_substitute(buf, "$ipaddr$", addr);
    script_substitute(buf, "$port$", portnum);
    script_substitute(buf, "$target$", number);
    script_substitute(buf, "$status$", status);
}

int script_step(EngineState &t, int n) {
    TARGET &tg = t.cfg.targets[n];
    char command[SCRIPT_SIZE];
    char status[sizeof tg.pub_status];
    IP4ADDR ipaddr;
    be16 port;
    int interval;
    {
        std::lock_guard<std::mutex> g(tg.target_lock);
        interval = tg.script_interval;
        if (tg.pub_enabled == 0 || tg.script[0] == '\0' || interval <= 0) return 1;
        snprintf(command, sizeof command, "%s", tg.script);
        memcpy(status, tg.pub_status, sizeof status);
        ipaddr = tg.pub_ipaddr;
        port = tg.pub_port;
    }
    script_placeholders(command, n, ipaddr, port, status);
    int rc = run_command(command);

    bool debug = t.params.get(P_DEBUGSCOPE) == 1;
    if (debug) log_msg(t, 7, "script target %d returned %d", n, rc);
    bool ok = false;
    unsigned now = uptime_peek(t);
    if (rc == -1) {
        if (debug) log_msg(t, 7, "script call failed for target %d", n);
    } else if (!WIFEXITED(rc)) {
        if (debug) log_msg(t, 7, "WIFEXITED is FALSE for target %d", n);
    } else {
        if (debug) log_msg(t, 7, "WIFEXITED is TRUE for target %d", n);
        ok = WEXITSTATUS(rc) == 0;
        if (debug) {
            if (ok) {
                log_msg(t, 7, "setting lastok of target %d to %d", n, static_cast<int>(now));
            } else {
                log_msg(t, 7, "setting lastok of target %d to 0", n);
            }
        }
    }
    {
        std::lock_guard<std::mutex> g(tg.target_lock);
        tg.script_lastok = ok ? static_cast<int32_t>(now) : 0;
    }
    return interval;
}

void target_threads_start(EngineState &t, int n) {
    TARGET &tg = t.cfg.targets[n];
    if (tg.checks_started != 0) return;
    // Their first turn sees the target as it is now, not a second late.
    target_publish(t, n);
    auto *script = new SCRIPTTHREAD{&t, n};
    if (!thread_start(t, script_thread, script)) delete script; // logged; the target goes on
    alert_thread_start(t, n);
    tg.checks_started = 1;
}

void script_run_detached(EngineState &t, const char *command) {
    char *copy = new char[SCRIPT_SIZE];
    snprintf(copy, SCRIPT_SIZE, "%s", command != nullptr ? command : "");
    if (!thread_start(t, detached_thread, copy)) delete[] copy; // logged; the state change stands
}

} // namespace trv
