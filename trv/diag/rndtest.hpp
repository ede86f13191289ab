#pragma once

namespace trv {

struct CommandState;
class Out;

// `rndtest <server>`: the target the weighted random choice picks now.
void cmd_rndtest(CommandState &t, int argc, char **argv, Out &out);

} // namespace trv
