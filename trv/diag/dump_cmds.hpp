// `dump` and `no dump`: traffic dumps of an interface into a directory.
#pragma once

namespace trv {

struct CommandState;
class Out;

void cmd_dump(CommandState &t, int argc, char **argv, Out &out);
void cmd_no_dump(CommandState &t, int argc, char **argv, Out &out);

} // namespace trv
