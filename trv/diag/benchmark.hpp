// `benchmark` and `show benchmark`.
#pragma once

namespace trv {

struct CommandState;
class Out;

void cmd_benchmark(CommandState &t, int argc, char **argv, Out &out);
void show_benchmark(CommandState &t, Out &out);

} // namespace trv
