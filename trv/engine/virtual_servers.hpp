// Virtual servers on the data path: client frames to a target, and the
// targets' answers back as if the virtual server sent them.
#pragma once

namespace trv {

struct EngineState;

enum class VsResult {
    UNCLAIMED, // no enabled virtual server or target owns the frame
    FORWARD,   // rewritten (or passed on as it is) for the forwarding steps
    DROP,
};

// `frame` is an IPv4 frame whose IP header fits in `length`. `resolved` is
// set when the rewrite chose the next hop's MAC.
VsResult vs_handle(EngineState &t, unsigned char *frame, int length, bool &resolved);

} // namespace trv
