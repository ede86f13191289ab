// The VRRP instance of this node; its configuration record and the queries
// of its role are the configuration layer's (trv/config/records.hpp).
#pragma once

#include "trv/common/wire_types.hpp"

namespace trv {

struct EngineState;

// Copies a new or refreshed session to the backup node; only a master with
// session sync on sends. The engine calls it through its session hook.
void vrrp_session_sync(EngineState &t, const IP4ADDR &client, be16 cport, int server, int target,
                       int stimeout);

// Lets the VRRP instance leave its initial state once its network is enabled.
void vrrp_start(EngineState &t);

} // namespace trv
