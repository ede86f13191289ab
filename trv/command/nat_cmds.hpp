// `tnat`, its block form and its `no` form.
#pragma once

namespace trv {

struct CommandState;
class Out;

void cmd_tnat(CommandState &t, int argc, char **argv, Out &out);
void cmd_no_tnat(CommandState &t, int argc, char **argv, Out &out);

} // namespace trv
