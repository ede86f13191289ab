#include "trv/health/alerts.hpp"

#include "trv/common/threads.hpp"
#include "trv/engine/engine_state.hpp"
#include "trv/health/scripts.hpp"
#include "trv/health/spawn.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

namespace trv {

namespace {

struct ALERTTHREAD {
    EngineState *t;
    int n;
};

void *alert_thread(void *arg) {
    ALERTTHREAD a = *static_cast<ALERTTHREAD *>(arg);
    delete static_cast<ALERTTHREAD *>(arg);
    thread_block_signals();
    while (worker_sleep(*a.t, std::chrono::seconds(10))) alert_step(*a.t, a.n);
    return nullptr;
}

void run_pending(EngineState &t, int n, const char *field, int32_t &pending, const char *captured) {
    TARGET &tg = t.cfg.targets[n];
    char command[SCRIPT_SIZE];
    char status[sizeof tg.alert_status];
    IP4ADDR ipaddr;
    be16 port;
    {
        std::lock_guard<std::mutex> g(tg.target_lock);
        if (field[0] == '\0' || pending != 1) return;
        snprintf(command, sizeof command, "%s", field);
        snprintf(status, sizeof status, "%s", captured);
        ipaddr = tg.pub_ipaddr;
        port = tg.pub_port;
        // Taken now rather than after the run: a transition during the run
        // sets it again and is served in the next turn instead of being lost.
        pending = 0;
    }
    script_placeholders(command, n, ipaddr, port, status);
    run_command(command);
}

} // namespace

void alert_step(EngineState &t, int n) {
    TARGET &tg = t.cfg.targets[n];
    run_pending(t, n, tg.alert, tg.alert_pending, tg.alert_status);
    run_pending(t, n, tg.upalert, tg.upalert_pending, tg.upalert_status);
}

void alert_thread_start(EngineState &t, int n) {
    auto *arg = new ALERTTHREAD{&t, n};
    if (!thread_start(t, alert_thread, arg)) delete arg;
}

} // namespace trv
