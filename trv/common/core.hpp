// The state every layer shares: the platform, settings, the log, the clock
// and the worker threads. Each layer's state record adds its own tables on
// top of the one below; the daemon's record (trv/process/trv.hpp) is the
// topmost, and a function takes the record of the layer it belongs to.
#pragma once

#include "trv/common/clock.hpp"
#include "trv/common/eventlog.hpp"
#include "trv/common/platform.hpp"
#include "trv/common/threads.hpp"

#include <mutex>
#include <string>

namespace trv {

struct SETTINGS {
    int debug = 0;
    int foreground = 0;
    int instance = 0;
    int last_pid = 0;
    // Reading a configuration only to check it: no interface, pipe, thread
    // or external command is touched.
    int offline = 0;
    int release_major = 0;
    int release_minor = 0;
    char creation_date[11] = {};
    std::string confdir = TRV_CONFDIR;
    std::string rundir = TRV_RUNDIR;
};

struct CoreState {
    explicit CoreState(Platform *platform) : os(platform) {}
    CoreState(const CoreState &) = delete;
    CoreState &operator=(const CoreState &) = delete;

    Platform *os;
    SETTINGS set;
    std::mutex global_lock;
    LOGRING log;
    UPTIMECLOCK uptime;
    unsigned last_tick = 0;
    // The last command failure's message (see cmd_fail).
    char cmd_errtext[1024] = {};
    // Set by the VRRP module: gives up mastership before the process ends.
    void (*release_hook)(CoreState &) = nullptr;
    // Set by the process: what must reach the network and the disk before it
    // ends (queued frames, the traffic dumps' last files, the offloads).
    void (*flush_hook)(CoreState &) = nullptr;
    WORKERS workers;
    // A record of the data path's worker threads logs through the daemon's.
    CoreState *log_to = nullptr;
};

} // namespace trv
