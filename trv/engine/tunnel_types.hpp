// The state of the IP-in-IP encapsulation towards targets beyond routers.
#pragma once

#include "trv/engine/interface_types.hpp"

#include <cstdint>

namespace trv {

constexpr int IPIP_PROTO = 4;
constexpr int IPIP_OUTER_LEN = 20;                   // the outer header carries no options
constexpr int TUNNEL_HEAD_LEN = 14 + IPIP_OUTER_LEN; // and the Ethernet header
// The longest datagram a fragmentation-needed answer quotes: with its own
// headers it stays within the 576 bytes every host takes.
constexpr int ICMP_QUOTE_MAX = 576 - 20 - 8;
constexpr int ICMP_FRAG_NEEDED_MAX = 14 + 20 + 8 + ICMP_QUOTE_MAX;
// Fragmentation-needed answers sent in one second at most, for all clients
// together; those past it are left out and counted.
constexpr uint32_t ICMP_ERRORS_PER_SECOND = 1000;

// The encapsulation's own state: the outer identification counter, the
// ICMP budget of the current second and the buffers the headers are built
// in, allocated with the engine and reused for every frame. The client's
// datagram stays where it was received: it goes out behind the headers as
// a second piece of the same frame.
struct TUNNELSTATE {
    uint16_t ip_id = 0;
    uint32_t icmp_second = 0;
    uint32_t icmp_sent = 0; // fragmentation-needed answers sent in icmp_second
    // The headers; a frame that is flooded (its next hop's interface not
    // known yet) is put together behind them, a received frame and the
    // outer header.
    unsigned char frame[FRAME_BUFSIZE + IPIP_OUTER_LEN] = {};
    unsigned char icmp[ICMP_FRAG_NEEDED_MAX] = {};
};

} // namespace trv
