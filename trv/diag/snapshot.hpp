// `snapshot` and `sessiondump`: what a support engineer needs, in one file.
#pragma once

namespace trv {

struct CommandState;
class Out;

void cmd_snapshot(CommandState &t, int argc, char **argv, Out &out);
void cmd_sessiondump(CommandState &t, int argc, char **argv, Out &out);
// The header lines and every session in the walk order, written a slice at
// a time with the waiting frames served in between: a table of millions of
// sessions takes longer to write than the receive rings can hold frames.
// Sessions made during the writing are left out, those that expire before
// their turn too, and every other one is written once.
void session_rows(CommandState &t, Out &out);

} // namespace trv
