#include "trv/vrrp/vrrp.hpp"

#include "trv/engine/engine_state.hpp"

namespace trv {

// VRRP cannot be configured yet, so it never becomes active and there is no
// instance to start.
void vrrp_start(EngineState &) {}

// Without VRRP there is no peer to copy sessions to.
void vrrp_session_sync(EngineState &, const IP4ADDR &, be16, int, int, int) {}

} // namespace trv
