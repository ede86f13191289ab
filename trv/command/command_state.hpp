// The command language's state: the command table and the interpreter.
#pragma once

#include "trv/command/interp_types.hpp"
#include "trv/engine/engine_state.hpp"

namespace trv {

struct CommandState : EngineState {
    using EngineState::EngineState;
    CMDHASH cmds;
    INTERP interp;
    // Serves the frames waiting on the network slots, once, for a command
    // that writes a large table in pieces (set by the process; may be empty).
    void (*serve_frames)(CommandState &t) = nullptr;
};

} // namespace trv
