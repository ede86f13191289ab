#pragma once

#include "trv/command/interp_types.hpp"
#include "trv/common/command_table.hpp"

#include <span>
#include <type_traits>

namespace trv {

void cmdh_insert(CMDHASH &table, const char *word, int count, CmdFn handler, CmdFn revert,
                 CmdCall call = nullptr);

// Calls a handler that takes the state record of a layer below the command
// language: stored as a CmdFn, it is cast back to its own type.
template <class State>
void cmd_call_as(CmdFn fn, CommandState &t, int argc, char **argv, Out &out) {
    using Fn = void (*)(State &, int, char **, Out &);
    reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(fn))(t, argc, argv, out);
}

// Registers a module's table.
template <class State>
void cmdh_insert_table(CMDHASH &table, std::span<const COMMAND<State>> commands) {
    for (const COMMAND<State> &c : commands) {
        if constexpr (std::is_same_v<State, CommandState>) {
            cmdh_insert(table, c.word, c.count, c.handler, c.revert);
        } else {
            auto erase = [](auto fn) {
                return fn ? reinterpret_cast<CmdFn>(reinterpret_cast<void (*)()>(fn)) : nullptr;
            };
            cmdh_insert(table, c.word, c.count, erase(c.handler), erase(c.revert),
                        cmd_call_as<State>);
        }
    }
}
// The one entry whose word begins with `word` and whose token count is
// `count`; none when no entry or several match (an abbreviation must be
// unambiguous, and an exact word is not preferred over a longer one).
CMDENTRY *cmdh_lookup(const CMDHASH &table, const char *word, int count);

// True when `a` is a prefix of `b`; the empty word is a prefix of every word.
bool abbrev_match(const char *a, const char *b);

} // namespace trv
