// The engine's state: interfaces, the tables of the data path and the hooks
// through which the modules above it take part in the data path.
#pragma once

#include "trv/common/wire_types.hpp"
#include "trv/config/config_state.hpp"
#include "trv/engine/arphash_types.hpp"
#include "trv/engine/benchmark.hpp"
#include "trv/engine/drops.hpp"
#include "trv/engine/fragment_types.hpp"
#include "trv/engine/interface_types.hpp"
#include "trv/engine/machash_types.hpp"
#include "trv/engine/nat_types.hpp"
#include "trv/engine/probe_types.hpp"
#include "trv/engine/registry_types.hpp"
#include "trv/engine/served.hpp"
#include "trv/engine/session_types.hpp"
#include "trv/engine/target_run_types.hpp"
#include "trv/engine/tunnel_types.hpp"
#include "trv/engine/workers_types.hpp"

#include <cstddef>

namespace trv {

struct EngineState;
struct FrameView;

// What the data path asks of the modules above it; each is set when the
// daemon's record is assembled and may be left empty.
struct ENGINEHOOKS {
    // A frame that answers one of the health checks' probes, taken (true) or
    // left to the rest of the data path.
    bool (*probe_answer)(EngineState &t, const FrameView &v, int in) = nullptr;
    // The target an external selection plugin picks for a new session of
    // `server`: a target number, 0 for none, below 0 when it did not answer.
    int (*plugin_pick)(EngineState &t, int server, const unsigned char *frame,
                       size_t length) = nullptr;
    // A new or refreshed session, for the VRRP peer's copy.
    void (*session_sync)(EngineState &t, const IP4ADDR &client, be16 cport, int server, int target,
                         int stimeout) = nullptr;
    // A new or refreshed dynamic translation, for the VRRP peer's copy.
    void (*nat_sync)(EngineState &t, const NATTABLE &table, const IP4ADDR &iaddr, be16 iport,
                     be16 oport) = nullptr;
    // A frame to the VRRP group address while VRRP is active, from slot `in`.
    void (*vrrp_receive)(EngineState &t, const unsigned char *frame, int length, int in) = nullptr;
    // Runs a shell command once without waiting for it (the VRRP notify
    // scripts).
    void (*run_detached)(EngineState &t, const char *command) = nullptr;
    // The ARP entry of `addr` was answered: what depends on it (a target's
    // verdict) is judged again.
    void (*arp_changed)(EngineState &t, const IP4ADDR &addr) = nullptr;
};

struct EngineState : ConfigState {
    using ConfigState::ConfigState;
    // Identification of the TCP probe frames, shared by all of them.
    uint16_t tcp_ip_id = 0;
    TCPPROBEPORTS tcp_probe_ports;
    IFTABLE ifs;
    MACHASH mac;    // learned MACs
    MACHASH ownmac; // the balancer's own MACs
    ARPHASH arp;
    INDEXREGISTRY server_registry;
    INDEXREGISTRY target_registry;
    SESSIONTABLE sessions;
    DROPCOUNTS drops;
    FRAGTABLE frags;
    NATTABLE nat_tcp, nat_udp;
    NATTABLE nat_icmp;       // echo identifiers, which stand for the ports
    NATHASH nat_in, nat_out; // static translations (`tnat`)
    TUNNELSTATE tunnel;
    TARGETRUN trun[MAX_TARGETS + 1];
    SERVERRUN srun[MAX_SERVERS + 1];
    // The gateway is operational, as health last judged it; VRRP's tracking
    // and SNMP read it like a target's status.
    int32_t gateway_status = 0;
    int l2switch = 0; // switch frames between interfaces like a learning bridge
    BENCHMARK bench;
    ENGINEHOOKS hooks;
    // The addresses this node can serve, published for a route announcer.
    SERVEDPUB served;
    // Last: its worker threads end before anything they read goes.
    WORKERSET wk;
};

} // namespace trv
