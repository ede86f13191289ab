// What the SNMP thread answers from: the copy of the configuration records
// and interface counters that the main thread publishes, and the pipes.
#pragma once

#include "trv/common/published.hpp"
#include "trv/config/records_types.hpp"
#include "trv/config/vrrp_types.hpp"

#include <cstdint>

namespace trv {

constexpr int SNMP_SLOTS = 30; // interface slots, as the engine has them

struct SNMPIF {
    char name[32] = {};
    char dump_directory[512] = {};
    uint64_t bytes_dumped = 0;
    uint64_t packets_sent = 0;
    uint64_t bytes_sent = 0;
    uint64_t packets_received = 0;
    uint64_t bytes_received = 0;
};

// Everything the main thread changes without a lock, as it last published
// it. Counters that other threads already share under a lock (the session
// count, a target's sessions and traffic) are read live instead.
struct SNMPVIEW {
    char hostname[64] = {};
    char remark[64] = {};
    int32_t l2switch = 0;
    GATEWAY gateway;
    int32_t gateway_status = 0;
    VRRPSTATE vrrp;
    int32_t vrrp_configured = 0;
    int32_t slots = 0; // interface slots in use
    SNMPIF ifs[SNMP_SLOTS];
    // The configuration records whole, and the verdict and agent value the
    // engine keeps beside each target.
    NETWORK networks[MAX_NETWORKS + 1];
    SERVER servers[MAX_SERVERS + 1];
    TARGET targets[MAX_TARGETS + 1];
    int32_t target_status[MAX_TARGETS + 1] = {};
    int32_t target_agent[MAX_TARGETS + 1] = {};
};

struct SNMPSTATE {
    // The main thread publishes, the SNMP thread reads the last one whole.
    PUBLISHED<SNMPVIEW> view;
    int request_fd = -1;
    int answer_fd = -1;
};

} // namespace trv
