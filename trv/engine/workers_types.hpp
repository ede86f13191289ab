// The data path's workers: the main thread is worker 0; workers 1 to N-1 are
// threads, each with an engine record of its own.
#pragma once

#include "trv/common/counter.hpp"
#include "trv/common/wire_types.hpp"
#include "trv/config/records_types.hpp"
#include "trv/engine/drops.hpp"
#include "trv/engine/interface_types.hpp"

#include <cstdint>
#include <linux/filter.h>
#include <memory>
#include <string>
#include <vector>

namespace trv {

struct EngineState;
struct WORKER;

constexpr int MAX_WORKERS = 64;

// What passes between a worker and the main thread, either way: what the
// worker learned that the main thread's tables must hold, copies for the
// VRRP peer, and the peer's copies for the worker that owns their flows.
enum class NoteKind : uint8_t {
    CLIENT,  // addr's MAC, learned from its frames
    ASK,     // addr is wanted as a next hop: ARP asks for it
    MAC,     // mac was seen on interface slot `slot`
    SESSION, // a session (addr, port) to server/target
    NAT,     // a dynamic translation (addr, port) to outside port `oport`
};

struct WORKERNOTE {
    NoteKind kind = NoteKind::CLIENT;
    uint8_t table = 0; // NAT: 0 TCP, 1 UDP, 2 echo
    int16_t slot = 0;
    IP4ADDR addr;
    ETHADDR mac;
    be16 port = 0, oport = 0; // network order
    int32_t server = 0, target = 0, timeout = 0;
};

// The counters of workers 1 to N-1 added up, by the main thread, before a
// command runs and at every tick: what show, SNMP and the metrics add to the
// main thread's own counters. Workers that ended leave their counts here.
struct FOLDED {
    OWNEDCOUNT<uint32_t> target_sessions[MAX_TARGETS + 1];
    OWNEDCOUNT<uint64_t> target_created[MAX_TARGETS + 1];
    OWNEDCOUNT<uint64_t> psent[MAX_TARGETS + 1], bsent[MAX_TARGETS + 1];
    OWNEDCOUNT<uint64_t> prcvd[MAX_TARGETS + 1], brcvd[MAX_TARGETS + 1];
    OWNEDCOUNT<uint32_t> server_sessions[MAX_SERVERS + 1];
    OWNEDCOUNT<uint64_t> server_created[MAX_SERVERS + 1];
    OWNEDCOUNT<int32_t> sessions;
    OWNEDCOUNT<int32_t> nat[3];
    OWNEDCOUNT<uint64_t> drops[DROP_REASONS];
    OWNEDCOUNT<uint64_t> frames_in[MAX_SLOTS], bytes_in[MAX_SLOTS];
    OWNEDCOUNT<uint64_t> frames_out[MAX_SLOTS], bytes_out[MAX_SLOTS];
};

// Kept in every engine record. On the main thread's: the workers and the
// fanout groups their sockets form. On a worker's: who it is.
struct WORKERSET {
    WORKERSET();
    ~WORKERSET();
    WORKERSET(const WORKERSET &) = delete;
    WORKERSET &operator=(const WORKERSET &) = delete;

    int index = 0; // this record's worker number
    int count = 1; // workers forwarding, the main thread included
    WORKER *self = nullptr;
    // The other records whose counters sum with this one's (a target's
    // sessions under its `maxsessions`); changed only while workers are parked.
    std::vector<const EngineState *> peers;

    // Main thread only.
    std::vector<std::unique_ptr<WORKER>> list; // workers 1 to count-1
    // The sockets each slot's groups were formed with (short, long); a slot
    // whose socket changed forms its groups again.
    int joined[MAX_SLOTS][2];
    std::vector<sock_filter> program; // installed in every group
    std::string refused;              // why the configuration cannot be steered
    bool sync_wanted = false;
    // What the workers' copies were taken from, to see what changed since.
    int32_t synced_vrrp_state = -1;
    uint64_t synced_arp_edits = ~0ull;
    uint64_t syncs = 0;
    std::unique_ptr<FOLDED> folded{new FOLDED};
    // What ended workers counted, kept in the sums (counters never go back).
    std::unique_ptr<FOLDED> gone{new FOLDED};
};

} // namespace trv
