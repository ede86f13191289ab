// The daemon's state: every table and record, reachable from one place so
// that a test can build a fresh daemon.
#pragma once

#include "trv/command/interp_types.hpp"
#include "trv/common/clock.hpp"
#include "trv/common/eventlog.hpp"
#include "trv/common/platform.hpp"
#include "trv/common/threads.hpp"
#include "trv/config/param_types.hpp"
#include "trv/config/records_types.hpp"
#include "trv/engine/arphash_types.hpp"
#include "trv/engine/drops.hpp"
#include "trv/engine/fragment_types.hpp"
#include "trv/engine/interface_types.hpp"
#include "trv/engine/machash_types.hpp"
#include "trv/engine/registry_types.hpp"
#include "trv/engine/session_types.hpp"
#include "trv/health/probe_types.hpp"
#include "trv/vrrp/vrrp_types.hpp"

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

struct Trv {
    explicit Trv(Platform *platform) : os(platform) {}
    // The threads work on this record: they end before it goes.
    ~Trv() { workers_stop(*this); }
    Trv(const Trv &) = delete;
    Trv &operator=(const Trv &) = delete;

    Platform *os;
    SETTINGS set;
    std::mutex global_lock;
    LOGRING log;
    UPTIMECLOCK uptime;
    unsigned last_tick = 0;
    // Identification of the TCP probe frames, shared by all of them.
    uint16_t tcp_ip_id = 0;
    TCPPROBEPORTS tcp_probe_ports;
    PARAMTABLE params;
    CMDHASH cmds;
    INTERP interp;
    CONFIG cfg;
    IFTABLE ifs;
    MACHASH mac;    // learned MACs
    MACHASH ownmac; // the balancer's own MACs
    ARPHASH arp;
    INDEXREGISTRY server_registry;
    INDEXREGISTRY target_registry;
    SESSIONTABLE sessions;
    DROPCOUNTS drops;
    FRAGTABLE frags;
    VRRPSTATE vrrp;
    int l2switch = 0; // switch frames between interfaces like a learning bridge
    // Set by the VRRP module: gives up mastership before the process ends.
    void (*release_hook)(Trv &) = nullptr;
    WORKERS workers;
};

} // namespace trv
