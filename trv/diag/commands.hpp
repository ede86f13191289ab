// The diagnostic commands: `show`, `rndtest`, the dumps, the snapshot and
// the benchmark.
#pragma once

#include "trv/common/command_table.hpp"

#include <span>

namespace trv {

struct CommandState;

std::span<const COMMAND<CommandState>> diag_commands();

} // namespace trv
