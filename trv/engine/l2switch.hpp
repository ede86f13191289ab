// Layer-2 switching between the balancer's interfaces.
#pragma once

namespace trv {

struct EngineState;
struct FrameView;
class Out;

// The last step of the data path: sends the frame on where its destination
// MAC lives, floods it, or drops it. `resolved` says that an earlier step
// chose the next hop, so the frame may go back out where it came in.
void l2_forward(EngineState &t, const FrameView &frame, int in, bool resolved);

} // namespace trv
