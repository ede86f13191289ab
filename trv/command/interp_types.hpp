// State of the command interpreter: the command table and the line context.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace trv {

struct CommandState;
class Out;

// A handler or revert gets the token count, the tokens (token 0 is the
// command word) and the output stream; it reports failure with cmd_fail.
using CmdFn = void (*)(CommandState &t, int argc, char **argv, Out &out);
// Calls `fn` when it takes another state record than CommandState.
using CmdCall = void (*)(CmdFn fn, CommandState &t, int argc, char **argv, Out &out);

struct CMDENTRY {
    std::string word;
    int count = 0;
    CmdFn handler = nullptr;
    CmdFn revert = nullptr;
    CmdCall call = nullptr; // none: handler and revert take CommandState
    CMDENTRY *next = nullptr;
};

constexpr int CMDHASH_SIZE = 1024;

struct CMDHASH {
    CMDENTRY *heads[CMDHASH_SIZE] = {};
    std::vector<std::unique_ptr<CMDENTRY>> pool;
};

struct INTERP {
    Out *cmd_out = nullptr;
    char block_item[256] = {};
    char block_index[256] = {};
    int config_loading = 1;
    int config_errors = 0;
    // Host name and remark of this instance; the prompt shows the host name.
    char hostname[64] = {};
    int hostname_set = 0;
    char remark[64] = {};
    int remark_set = 0;
};

} // namespace trv
