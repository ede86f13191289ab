// Executing command lines: the configuration file and the control sessions.
#pragma once

#include <cstddef>
#include <cstdio>

#include "trv/command/cmdhash.hpp"
#include "trv/common/reply.hpp"

namespace trv {

struct CommandState;
class Out;

constexpr int CMD_MAX_TOKENS = 9;
// The longest line of a configuration file. A longer one is refused whole:
// cut into pieces, its tail would run as a command of its own.
constexpr size_t CONF_LINE_MAX = 1022;

void cmd_execute(CommandState &t, const char *line, Out &out);
void cmd_prompt(CommandState &t, Out &out);
bool block_open(const CommandState &t);
void block_set(CommandState &t, const char *item, const char *index);
void block_clear(CommandState &t);
// The one-word form of a block command: "{" opens the block of `item`, "}"
// closes it, anything else is an argument error.
void block_word(CommandState &t, const char *item, const char *word, Out &out);

// Stores a text value cut to its field, unless what would be stored could
// not be saved so that it reads back the same: then the error, the field
// unchanged, and false.
bool cmd_store_text(CommandState &t, char *field, size_t size, const char *value, Out &out);
template <size_t N>
bool cmd_store_text(CommandState &t, char (&field)[N], const char *value, Out &out) {
    return cmd_store_text(t, field, N, value, out);
}

// Loads the instance's configuration file through the interpreter.
void load_config(CommandState &t);
// Reads a configuration file into this daemon state as the start would, with
// every error written to `terminal` as "file:line: text"; the count of
// errors, or -1 when the file cannot be read.
int config_check_file(CommandState &t, const char *file, FILE *terminal);

} // namespace trv
