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

struct SNMPNET {
    int32_t registered = 0;
    int32_t enabled = 0;
    char name[64] = {};
    IP4ADDR addr, mask, real, virt;
    int32_t interfaces[IF_SET_SIZE] = {};
};

struct SNMPSERVER {
    int32_t registered = 0;
    int32_t enabled = 0;
    char name[64] = {};
    IP4ADDR ipaddr;
    be16 port = 0, port2 = 0;
    int32_t protocol = 0, method = 0, portrel = 0, failover = 0, stimeout = 0;
    int32_t targets[MAX_SERVER_TARGETS] = {};
    int32_t ntargets = 0;
    int32_t backups[MAX_SERVER_TARGETS] = {};
    int32_t nbackups = 0;
};

struct SNMPTARGET {
    int32_t registered = 0;
    int32_t enabled = 0;
    int32_t status = 0;
    char name[64] = {};
    IP4ADDR ipaddr;
    be16 port = 0;
    int32_t protocol = 0, dsr = 0, softdisabled = 0, trackval = 0;
    int32_t agent_port = 0, agent_interval = 0, agent_timeout = 0, agent_value = 0;
    int32_t offset = 0;
    double scale = 1.0;
    int32_t ping_interval = 0, ping_timeout = 0;
    int32_t tcpopen_port = 0, tcpopen_interval = 0, tcpopen_timeout = 0;
    char script[160] = {};
    int32_t script_interval = 0, script_timeout = 0;
    char alert[160] = {};
    char upalert[160] = {};
    int32_t weight = 0;
    uint32_t maxsessions = 0, maxagent = 0;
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
    SNMPNET networks[MAX_NETWORKS + 1];
    SNMPSERVER servers[MAX_SERVERS + 1];
    SNMPTARGET targets[MAX_TARGETS + 1];
};

struct SNMPSTATE {
    // The main thread publishes, the SNMP thread reads the last one whole.
    PUBLISHED<SNMPVIEW> view;
    int request_fd = -1;
    int answer_fd = -1;
};

} // namespace trv
