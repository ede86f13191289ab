// The configuration layer's state: parameters and configuration records.
#pragma once

#include "trv/common/core.hpp"
#include "trv/config/param_types.hpp"
#include "trv/config/records_types.hpp"
#include "trv/config/vrrp_types.hpp"

namespace trv {

struct ConfigState : CoreState {
    using CoreState::CoreState;
    PARAMTABLE params;
    CONFIG cfg;
    VRRPSTATE vrrp; // configured by commands, its role set by the VRRP module
};

} // namespace trv
