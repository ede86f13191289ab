// The source ports of the TCP-open probes, one counter shared by all targets.
#pragma once

#include <cstdint>

namespace trv {

constexpr uint16_t TCP_PROBE_PORT_FIRST = 30000;
constexpr uint16_t TCP_PROBE_PORT_LAST = 40000;

struct TCPPROBEPORTS {
    uint16_t next = TCP_PROBE_PORT_FIRST;
};

} // namespace trv
