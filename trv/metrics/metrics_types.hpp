// What the metrics thread serves from: a record the main thread fills from
// its tables and publishes, and the listener's settings and status.
#pragma once

#include "trv/common/published.hpp"
#include "trv/common/wire_types.hpp"
#include "trv/config/records_types.hpp"
#include "trv/engine/drops.hpp"

#include <atomic>
#include <cstdint>

namespace trv {

constexpr int METRICS_SLOTS = 30; // interface slots, as the engine has them

// Where the endpoint listens, as `set metrics` gives it; off by default.
struct METRICSCONF {
    bool on = false;
    IP4ADDR addr;
    uint16_t port = 0; // host order
    friend bool operator==(const METRICSCONF &a, const METRICSCONF &b) {
        return a.on == b.on && (!a.on || (a.addr == b.addr && a.port == b.port));
    }
};

// A check of a target or of the gateway, as its state reads: not
// configured, or up or down.
enum MetricsCheck : int8_t { MCHECK_NONE = -1, MCHECK_DOWN = 0, MCHECK_UP = 1 };
enum MetricsCheckKind { MC_ARP, MC_PING, MC_TCPOPEN, MC_AGENT, MC_SCRIPT, MC_KINDS };

struct MXIF {
    char name[32] = {};
    uint64_t frames_in = 0, bytes_in = 0, frames_out = 0, bytes_out = 0;
    uint64_t dump_lost = 0;
};

struct MXSERVER {
    int32_t number = 0;
    char name[64] = {};
    IP4ADDR addr;
    uint16_t port = 0;
    int32_t network = 0;
    int8_t enabled = 0;
    uint32_t sessions = 0;
    uint64_t created = 0;
};

struct MXTARGET {
    int32_t number = 0;
    int32_t server = 0; // -1: any server
    int32_t network = 0;
    char name[64] = {};
    IP4ADDR addr;
    uint16_t port = 0;
    int8_t enabled = 0;
    int8_t up = 0;
    int32_t weight = 0;
    int8_t agent_configured = 0;
    int32_t agent = 0;
    int8_t checks[MC_KINDS] = {};
    uint32_t sessions = 0;
    uint64_t created = 0;
    uint64_t frames_to = 0, bytes_to = 0, frames_from = 0, bytes_from = 0;
};

// Everything the endpoint shows, as the main thread last published it: only
// the registered servers and targets, in number order.
struct METRICSVIEW {
    METRICSCONF conf;
    int release_major = 0, release_minor = 0;
    char created[16] = {};
    uint32_t uptime = 0;
    uint32_t workers = 0;
    int32_t nifs = 0;
    MXIF ifs[METRICS_SLOTS];
    uint64_t drops[DROP_REASONS] = {};
    uint32_t sessions = 0;
    uint32_t session_max = 0;
    int32_t nservers = 0;
    MXSERVER servers[MAX_SERVERS];
    int32_t ntargets = 0;
    MXTARGET targets[MAX_TARGETS];
    int8_t gateway_configured = 0;
    int8_t gateway_up = 0;
    int8_t gateway_checks[MC_KINDS] = {}; // arp and ping
    int32_t nat_count[3] = {};            // tcp, udp, icmp
    uint64_t nat_refused[3] = {};
    int8_t vrrp_configured = 0;
    int32_t vrrp_state = 0;
    int32_t vrrp_priority = 0;           // as configured
    int32_t vrrp_effective_priority = 0; // as advertised, tracking counted
    uint64_t vrrp_transitions = 0;
    uint64_t log_dropped = 0;
};

struct METRICSSTATE {
    METRICSCONF conf;      // main thread: what `set metrics` asked for
    METRICSCONF published; // main thread: the settings last published
    PUBLISHED<METRICSVIEW> view;
    // Written by the metrics thread, read by `show metrics`.
    std::atomic<int> listening{0};
    std::atomic<int> listen_error{0}; // errno of the last failed attempt
    std::atomic<uint64_t> scrapes{0};
    std::atomic<bool> thread_started{false};
};

} // namespace trv
