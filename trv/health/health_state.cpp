/*
 * Tears down health's run-time state: stops its children, then each server's plugin.
 */
#include "trv/health/health_state.hpp"

#include "trv/health/children.hpp"
#include "trv/health/plugin.hpp"

namespace trv {

HealthState::~HealthState() {
    children_stop_all(*this);
    for (int n = 1; n <= MAX_SERVERS; ++n) plugin_stop(*this, n);
}

} // namespace trv
