// The VRRP (version 2) instance of this node: advertisements, the takeover
// and giving way, and the copies of sessions and NAT entries that the master
// sends its backup. Its configuration record and the queries of its role are
// the configuration layer's (trv/config/records.hpp).
#pragma once

#include "trv/common/wire_types.hpp"

namespace trv {

struct EngineState;
struct NATTABLE;
class Out;

constexpr int VRRP_MAX_ADDRESSES = 255;
constexpr int VRRP_SYNC_LEN = 74;
// With a sync key: the 74 bytes, an 8-byte sequence number at 74 and at 82
// the first 16 bytes of HMAC-SHA-256 over bytes 26 to 81 (the IPv4 source
// and destination, the VRRP message and the sequence number).
constexpr int VRRP_SYNC_AUTH_LEN = 98;
constexpr int VRRP_SEQ_AT = 74, VRRP_MAC_AT = 82, VRRP_MAC_LEN = 16;
constexpr int VRRP_FRAME_MAX = 50 + 4 * VRRP_MAX_ADDRESSES;
constexpr uint8_t VRRP_ADVERT = 0x21, VRRP_SESSION_SYNC = 0x22, VRRP_NAT_SYNC = 0x23;
// A backup asks for a copy of everything (the bulk copy) with 0x24, from its
// own MAC; the master ends the copy with 0x25. Both are sync frames with a
// body of zeros.
constexpr uint8_t VRRP_BULK_REQUEST = 0x24, VRRP_BULK_END = 0x25;
// Frames per second a bulk copy costs the master.
constexpr int VRRP_BULK_RATE = 5000;

// The configured priority lowered by the tracked targets and gateway that
// are down, never below 1; 255 and an inactive instance are never lowered.
int vrrp_effective_priority(const EngineState &t);

// The advertisement with `priority` into `frame` (VRRP_FRAME_MAX bytes);
// its length.
int vrrp_build_advert(const EngineState &t, unsigned char *frame, int priority);
// A sync frame of `type` with the 24 bytes of `body` into `frame`
// (VRRP_SYNC_LEN bytes, or VRRP_SYNC_AUTH_LEN with a sync key, the
// sequence number taken from the instance); its length.
int vrrp_build_sync(EngineState &t, unsigned char *frame, uint8_t type, const unsigned char *body);
// The MAC of an authenticated sync frame under `key`, into `mac`
// (VRRP_MAC_LEN bytes).
void vrrp_sync_mac(const char *key, const unsigned char *frame, unsigned char *mac);

// Leaves INITIALIZE: MASTER at once with priority 255, BACKUP otherwise.
void vrrp_start(EngineState &t);
// Back to INITIALIZE; the shared addresses take their own MACs again.
void vrrp_stop(EngineState &t);
// Once a second while VRRP is configured: the master advertises, a backup
// takes over when the master has been silent for too long.
void vrrp_tick(EngineState &t);
// A frame to the VRRP group address that came in on slot `in`.
void vrrp_receive(EngineState &t, const unsigned char *frame, int length, int in);
// While a bulk copy is being sent: sends the frames due by `now_ms` (any
// monotonic milliseconds), at VRRP_BULK_RATE a second.
bool vrrp_bulk_sending(const EngineState &t);
void vrrp_bulk_pump(EngineState &t, uint64_t now_ms);
// At exit: a master tells its backup to take over at once.
void vrrp_release(EngineState &t);

// Copies a new or refreshed session (or translation) to the backup; only a
// master with the sync on sends.
void vrrp_session_sync(EngineState &t, const IP4ADDR &client, be16 cport, int server, int target,
                       int stimeout);
void vrrp_nat_sync(EngineState &t, const NATTABLE &table, const IP4ADDR &iaddr, be16 iport,
                   be16 oport);

// `show vrrp`.
void vrrp_show(EngineState &t, Out &out);

} // namespace trv
