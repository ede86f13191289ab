// The command language's own commands: the configuration records, the
// parameters, saving and checking, help.
#pragma once

#include "trv/common/command_table.hpp"

#include <span>

namespace trv {

struct CommandState;

std::span<const COMMAND<CommandState>> command_commands();

} // namespace trv
