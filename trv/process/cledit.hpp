// The interactive control session: its line editor, the history, and the
// session itself with the length of silence after which it ends.
#pragma once

#include <array>
#include <string>

namespace trv {

struct Trv;

constexpr int CL_LINEMAX = 32766;  // characters of one edited line
constexpr int CL_HISTSLOTS = 1000; // history ring; one slot is always the boundary
constexpr char CL_BELL = '\a';

// History ring. `next` is the slot the line being typed will go to, `oldest`
// a boundary that is never shown (it keeps an empty ring and a full ring
// apart), `current` the slot that the arrow keys have reached.
struct CLHISTORY {
    std::array<std::string, CL_HISTSLOTS> slot;
    int next = 1;
    int oldest = 0;
    int current = 1;
};

struct CLEDIT {
    std::string buf; // the line; after Enter, the text to send
    int cursor = 0;
    int esc = 0;       // 0 normal, 1 after ESC, 2 inside ESC "[", 3 after ESC "O"
    std::string param; // the parameter bytes of an ESC "[" sequence so far
    CLHISTORY hist;
};

// Feeds one input byte, or a negative value at end of input, and appends the
// terminal echo to `echo`. Returns 0 while the line is being edited, the
// length of `ed.buf` when Enter was pressed (an empty line is sent as one
// newline) and a negative number at end of input (^D).
int cledit(CLEDIT &ed, int c, std::string &echo);

// After a line was sent: keeps it in the history unless it is empty or
// repeats the line before it, and starts a fresh line.
void cl_line_done(CLEDIT &ed);

// The history kept between sessions: at most CL_HISTFILE_LINES lines, oldest
// first, in a file only its owner may read. Loading a missing or unreadable
// file leaves the history empty; saving fails silently, as a history is a
// convenience.
constexpr int CL_HISTFILE_LINES = 500;
void cl_history_load(CLEDIT &ed, const std::string &path);
void cl_history_save(const CLEDIT &ed, const std::string &path);
// "$HOME/.trv<instance>_history", or "" without a home.
std::string cl_history_path(const char *instance_suffix);

// The whole client session (`ctl_client` runs it with 300 seconds);
// `idle_seconds` is how long the client waits without daemon output before
// it gives up, in an interactive session and for the final SYNC byte alike.
// Ends the process.
[[noreturn]] void ctl_session(Trv &t, const char *in_name, const char *out_name,
                              unsigned idle_seconds);

} // namespace trv
