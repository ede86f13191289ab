// How a command reports a failure, from whichever module's table it comes.
#pragma once

namespace trv {

struct CoreState;
class Out;

// Prints the last failure's message as an ERROR line, if there is one.
void cmd_error(CoreState &t, Out &out);
// Stores the message in cmd_errtext and prints it through cmd_error: the one
// way a handler reports a failure; the loader reads cmd_errtext to report it
// with its line number.
void cmd_fail(CoreState &t, Out &out, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

} // namespace trv
