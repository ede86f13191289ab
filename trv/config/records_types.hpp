// The configuration records: networks, servers, targets, the gateway and the
// routing table, in fixed tables indexed by the number the operator types.
#pragma once

#include "trv/common/wire_types.hpp"

#include <cstdint>
#include <cstdio>
#include <mutex>

namespace trv {

constexpr int MAX_NETWORKS = 10;
constexpr int MAX_SERVERS = 512;
constexpr int MAX_TARGETS = 1024;
constexpr int MAX_ROUTES = 16;
constexpr int MAX_SERVER_TARGETS = 32;
constexpr int IF_SET_SIZE = 30; // one flag per interface slot

struct NETWORK {
    int32_t registered = 0;
    int32_t enabled = 0;
    char name[64] = {};
    IP4ADDR addr, mask, real;
    ETHADDR real_mac;
    IP4ADDR virt;
    ETHADDR virt_mac;
    int32_t nat = 0; // 0 none, 1 inside, 2 outside
    int32_t interfaces[IF_SET_SIZE] = {};
};

// A server's `method`, by the code that SNMP shows.
enum Method {
    METHOD_RR,
    METHOD_HASH,
    METHOD_RANDOM,
    METHOD_AGENT,
    METHOD_SESSION,
    METHOD_BWIN,
    METHOD_BWOUT,
    METHOD_BW,
    METHOD_RNDAGENT,
    METHOD_MAGLEV,
    METHOD_COUNT
};

struct SERVER {
    IP4ADDR ipaddr;
    be16 port = 0;
    be16 port2 = 0;
    int32_t network = 0;
    int32_t registered = 0;
    int32_t enabled = 0;
    int32_t method = 0;
    int32_t failover = 0;
    int32_t protocol = 0;
    int32_t stimeout = 0;
    int32_t portrel = 0;
    int32_t targets[MAX_SERVER_TARGETS] = {};
    int32_t ntargets = 0;
    int32_t backups[MAX_SERVER_TARGETS] = {};
    int32_t nbackups = 0;
    char plugin[160] = {};
    char name[64] = {};
};

struct TARGET {
    IP4ADDR ipaddr;
    be16 port = 0;
    int32_t network = 0;
    int32_t protocol = 0;
    int32_t registered = 0;
    int32_t enabled = 0;
    int32_t server = 0;
    int32_t softdisabled = 0;
    int32_t dsr = 0;
    int32_t loopback = 0;
    // Client frames reach the target inside IP-in-IP, for a target beyond
    // routers; it answers the client itself, as with dsr.
    int32_t ipip = 0;
    int32_t ping_interval = 0, ping_timeout = 0;
    int32_t tcpopen_interval = 0, tcpopen_timeout = 0;
    int32_t tcpopen_port = 0;
    int32_t agent_interval = 0, agent_timeout = 0;
    int32_t agent_port = 0;
    uint32_t maxagent = 0;
    int32_t weight = 1;
    int32_t offset = 0;
    double scale = 1.0;
    char script[160] = {};
    int32_t script_interval = 0, script_timeout = 0;
    char alert[160] = {};
    char upalert[160] = {};
    uint32_t maxsessions = 0;
    int32_t trackval = 0;
    char name[64] = {};
};

struct GATEWAY {
    IP4ADDR ipaddr;
    int32_t active = 0;
    int32_t arp_interval = 0, arp_timeout = 0;
    int32_t ping_interval = 0, ping_timeout = 0;
    int32_t trackval = 0;
    char alert[160] = {};
    char upalert[160] = {};
};

struct ROUTE {
    IP4ADDR mask, addr, gateway;
};

// Entry 0 of each numbered table is never used: records are indexed by the
// number the operator types.
struct CONFIG {
    NETWORK networks[MAX_NETWORKS + 1];
    SERVER servers[MAX_SERVERS + 1];
    TARGET targets[MAX_TARGETS + 1];
    GATEWAY gateway;
    ROUTE routes[MAX_ROUTES];
    int nroutes = 0;
    int registered_networks = 0;
    int enabled_networks = 0;
    int nat_outside_network = 0;
    IP4ADDR nat_outside_virt;
};

} // namespace trv
