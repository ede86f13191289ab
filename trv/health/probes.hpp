// The health probes that the tick sends and the recognition of their answers
// among the received frames.
#pragma once

#include "trv/engine/probe_types.hpp"

#include <cstdint>

namespace trv {

struct FrameView;

struct EngineState;
struct HealthState;
struct IP4ADDR;

// Identifier of the gateway's echo requests; targets use their number.
constexpr uint16_t GATEWAY_PING_ID = 9999;

// Source ports of the TCP-open probes: one counter for all targets, so that
// consecutive probes of a target never reuse the port of a connection the
// target may still hold from the last one. After the last comes the first.

// The daemon's counter of TCP-open source ports.
TCPPROBEPORTS &tcp_probe_ports(EngineState &t);

// Once a second for every registered target `n`: the ping, agent and
// TCP-open probes whose interval has come round. Sent from the real address
// of the target's network, on the interface where the target's MAC was last
// seen when that interface belongs to the network; silently skipped
// otherwise, so that the check ages out.
void probe_target(HealthState &t, int n);

// Once a second while the gateway is active: its ping and its ARP request.
void probe_gateway(HealthState &t);

// The health answers among the IPv4 frames received on slot `in`: echo
// replies to the ping probes, agent answers and the target's side of a
// TCP-open probe, which is answered with ACK (and FIN+ACK) on `in`. True when
// the frame is finished (applied, answered or dropped), false when it is no
// health answer and goes on through the data path. Only frames to one of the
// balancer's own 06-00 MACs qualify, and none to the outbound NAT address.
// A frame that does not hold its whole IP datagram is no answer. An answer
// that changes a check has the target judged again at once.
bool health_answer(HealthState &t, const FrameView &v, int in);
// The same for a frame not yet parsed.
bool health_answer(HealthState &t, const unsigned char *frame, int length, int in);

// The engine's word that the ARP entry of `addr` was answered, in its own
// network: the gateway's ARP check succeeds when it is the gateway's address
// (the gateway active, its check configured), and the target whose address
// it is is judged again.
void health_arp_changed(EngineState &t, const IP4ADDR &addr);

} // namespace trv
