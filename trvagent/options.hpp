// The command line: options, the one positional argument, the usage text.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace trvagent {

// Exit statuses in the sysexits numbering; fixed by the program's interface,
// so they are spelled out rather than taken from a header that some systems lack.
inline constexpr int EXIT_USAGE = 64;
inline constexpr int EXIT_OSERR = 71;

struct Options {
    int load_index = 0; // 0, 1, 2: the 1, 5 or 15 minute average
    std::optional<std::string> bind_address;
    std::optional<std::string> command;
    bool debug = false;
    bool foreground = false;
    bool request = false;
    std::optional<std::string> target_id;
    std::vector<std::string> operands;
};

// Reads the options of "012b:fdc:rt:" in the POSIX manner: they come first,
// may be grouped, and "--" or the first operand ends them, so the result does
// not depend on the C library's own option parser. False for an unknown
// option or a missing option argument.
bool parse_options(int argc, const char *const *argv, Options &opts);

extern const char USAGE_TEXT[];

void print_usage(FILE *err);

} // namespace trvagent
