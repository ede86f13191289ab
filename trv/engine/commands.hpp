// The engine's commands: its tables and interfaces.
#pragma once

#include "trv/common/command_table.hpp"

#include <span>

namespace trv {

struct EngineState;

std::span<const COMMAND<EngineState>> engine_commands();

} // namespace trv
