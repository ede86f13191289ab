// The command language's state: the command table and the interpreter.
#pragma once

#include "trv/command/interp_types.hpp"
#include "trv/engine/engine_state.hpp"

namespace trv {

struct CommandState : EngineState {
    using EngineState::EngineState;
    CMDHASH cmds;
    INTERP interp;
};

} // namespace trv
