// The commands of a module: each module keeps a table of them in its own
// folder, with handlers that take the module's own state record, and the top
// of the program registers every table with the interpreter.
#pragma once

namespace trv {

class Out;

template <class State>
struct COMMAND {
    const char *word;
    int count; // tokens, the word included
    void (*handler)(State &t, int argc, char **argv, Out &out);
    void (*revert)(State &t, int argc, char **argv, Out &out); // the `no` form, or none
};

} // namespace trv
