// The sampling thread that keeps each target's ring of one sample a second;
// the rates read from it are the engine's (trv/engine/targets.hpp).
#pragma once

#include "trv/engine/targets.hpp"

namespace trv {

struct EngineState;

// Stores the target's byte counters with the current time in the ring.
void bw_sample(EngineState &t, int n);

// Starts the sampling thread of target n: one sample a second, for ever.
void bw_thread_start(EngineState &t, int n);

} // namespace trv
