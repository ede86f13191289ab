// The one VRRP instance of this node.
#pragma once

#include "trv/common/wire_types.hpp"

#include <cstdint>

namespace trv {

enum VrrpState { VRRP_INITIALIZE = 0, VRRP_MASTER = 1, VRRP_BACKUP = 2 };

struct VRRPSTATE {
    uint8_t vrid = 0;
    uint8_t priority = 0;
    int32_t network = 0;
    int32_t tracking = 0;
    char mscript[160] = {};
    char bscript[160] = {};
    int32_t state = VRRP_INITIALIZE;
    int32_t last_advert = 0;
    ETHADDR vrrp_mac{{0x00, 0x00, 0x5e, 0x00, 0x01, 0x00}};
    // The sender of the last advertisement this node accepted as BACKUP:
    // the only node whose sync frames it applies.
    IP4ADDR master;
    // ... and the source MAC of its advertisements.
    ETHADDR master_mac;
};

} // namespace trv
