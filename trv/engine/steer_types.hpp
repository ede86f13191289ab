// The plan of the steering program: what a packet fanout group needs to know
// to hand both directions of a flow to the same worker.
#pragma once

#include "trv/common/wire_types.hpp"

#include <cstdint>
#include <vector>

namespace trv {

constexpr int STEER_MAX_WORKERS = 64;

// Where the program finds the IP header. A fanout group runs its program on
// a received frame after the link layer took the Ethernet header off: the
// program's offset 0 is the IP header and the ethertype is the frame's
// protocol (an ancillary load). A socket filter sees the frame whole.
enum class SteerView : uint8_t {
    FANOUT, // offset 0 is the IP header
    FRAME,  // offset 0 is the Ethernet header
};

// A virtual service. `protocol` as SERVER::protocol (0 any, 1 TCP, 2 UDP);
// `port` 0 takes every port; `port2` is a second port, 0 for none.
// `portrel`: the client's port is part of the flow's key.
struct STEERSERVICE {
    IP4ADDR addr;
    be16 port = 0, port2 = 0; // network order
    int32_t protocol = 0;
    bool portrel = false;
};

// A target, matched by the source of its answers: `port` 0 for any source
// port. `portrel`: the client's port is part of the key of its answers.
struct STEERTARGET {
    IP4ADDR addr;
    be16 port = 0; // network order
    int32_t protocol = 0;
    bool portrel = false;
};

// Built fresh by whoever needs a program (steer_plan fills the parts that
// come from the configuration); a plain value.
struct STEERPLAN {
    int workers = 1; // 1 to STEER_MAX_WORKERS
    uint32_t seed = 0;
    SteerView view = SteerView::FANOUT;
    std::vector<STEERSERVICE> services;
    std::vector<STEERTARGET> targets;
    std::vector<IP4ADDR> nat_outside; // where translated ports come back
    std::vector<IP4ADDR> own;         // the networks' `virt` and `real` addresses
};

} // namespace trv
