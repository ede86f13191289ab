#pragma once

#include "trv/common/wire_types.hpp"

namespace trv {

struct Trv;

// vrid, priority and network are all set.
bool vrrp_configured(const Trv &t);
// Configured, and its network is enabled.
bool vrrp_active(const Trv &t);
// This node may announce shared addresses: VRRP is not configured, or this
// node is the master.
bool vrrp_may_announce(const Trv &t);
// A VRRP backup leaves the shared addresses to its master.
bool vrrp_backup(const Trv &t);

} // namespace trv

namespace trv {

// Copies a new or refreshed session to the backup node; only a master with
// session sync on sends.
void vrrp_session_sync(Trv &t, const IP4ADDR &client, be16 cport, int server, int target,
                       int stimeout);

// Lets the VRRP instance leave its initial state once its network is enabled.
void vrrp_start(Trv &t);

} // namespace trv
