#pragma once

namespace trv {

struct EngineState;

// The data path: one Ethernet frame read from network slot `in`, handled in
// place. The first step that claims the frame finishes it by answering,
// rewriting and sending, or dropping it.
void dispatch(EngineState &t, int in, unsigned char *frame, int length);

} // namespace trv
