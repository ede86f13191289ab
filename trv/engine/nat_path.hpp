// The data path's translation steps, after the virtual servers: static
// translation (`tnat`), link balancing over the routers of the `any` server,
// and dynamic NAT between the inside networks and the outside one.
#pragma once

namespace trv {

struct EngineState;
struct FrameView;
struct IcmpQuote;

enum class NatResult {
    UNCLAIMED, // the step does not apply: the next one looks at the frame
    FORWARD,   // rewritten (or passed on as it is) for the forwarding steps
    DONE,      // sent or dropped
};

// `frame` is an IPv4 frame; `resolved` is set when a rewrite chose the next
// hop.
NatResult static_nat(EngineState &t, FrameView &frame, bool &resolved);
NatResult link_balance(EngineState &t, FrameView &frame);
NatResult dynamic_nat(EngineState &t, FrameView &frame);
// An ICMP error whose quote `q` names a flow that static or dynamic NAT
// translated: rewritten, quote included, for the host of that flow.
NatResult nat_icmp_error(EngineState &t, FrameView &frame, const IcmpQuote &q, bool &resolved);

} // namespace trv
