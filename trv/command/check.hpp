#pragma once

namespace trv {

struct CommandState;
class Out;

// The configuration check: warns about inconsistent configurations.
void cmd_check(CommandState &t, int argc, char **argv, Out &out);

} // namespace trv
