// The diagnostic commands: `show` and `rndtest`.
#pragma once

#include "trv/common/command_table.hpp"

#include <span>

namespace trv {

struct CommandState;

std::span<const COMMAND<CommandState>> diag_commands();

} // namespace trv
