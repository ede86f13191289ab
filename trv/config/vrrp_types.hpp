// The one VRRP instance of this node.
#pragma once

#include "trv/common/wire_types.hpp"

#include <cstdint>

namespace trv {

constexpr int VRRP_KEY_MIN = 16, VRRP_KEY_MAX = 64;
// How long a replaced sync key is still accepted.
constexpr uint32_t VRRP_PREVKEY_GRACE = 600;

enum VrrpState { VRRP_INITIALIZE = 0, VRRP_MASTER = 1, VRRP_BACKUP = 2 };

struct VRRPSTATE {
    uint8_t vrid = 0;
    uint8_t priority = 0;
    int32_t network = 0;
    int32_t tracking = 0;
    char mscript[160] = {};
    char bscript[160] = {};
    int32_t state = VRRP_INITIALIZE;
    uint64_t transitions = 0; // changes of `state`, for the metrics
    int32_t last_advert = 0;
    ETHADDR vrrp_mac{{0x00, 0x00, 0x5e, 0x00, 0x01, 0x00}};
    // The sender of the last advertisement this node accepted as BACKUP:
    // the only node whose sync frames it applies.
    IP4ADDR master;
    // ... and the source MAC of its advertisements.
    ETHADDR master_mac;
    // The shared secret that authenticates sync frames; empty = copies go
    // unauthenticated. The key it replaced is still accepted until
    // `prevkey_until` (uptime seconds), so that a running pair can change
    // keys one node after the other without losing a copy.
    char synckey[VRRP_KEY_MAX + 1] = {};
    char prevkey[VRRP_KEY_MAX + 1] = {};
    uint32_t prevkey_until = 0;
    // The sequence of the last authenticated copy sent, and the highest one
    // accepted from each recent sender: a copy is taken once, never again.
    uint64_t send_seq = 0;
    struct SEEN {
        IP4ADDR from;
        uint64_t seq = 0;
    } seen[4];
    int32_t seen_next = 0;
    // A backup asks its master for a copy of every session and translation
    // (the bulk copy); once the master has answered, the backup does not
    // preempt until the master says the copy is complete. `bulk_asked` is
    // when it last asked, 0 = not yet.
    int32_t bulk_complete = 0;
    uint32_t bulk_asked = 0;
    int32_t bulk_heard = 0;    // a copy came from the master since it last asked
    int32_t bulk_answered = 0; // ... since it became BACKUP
    // A master sending a bulk copy: the phase (0 none, 1 sessions, 2 to 4
    // the TCP, UDP and echo translations, 5 the end), the next outside port
    // in a translation phase, and the pace.
    int32_t bulk_phase = 0;
    int32_t bulk_port = 0;
    int32_t bulk_worker = 0; // whose sessions phase 1 sends now
    uint64_t bulk_started_ms = 0, bulk_sent = 0;
};

} // namespace trv
