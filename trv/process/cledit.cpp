#include "trv/process/cledit.hpp"

#include <cctype>
#include <cstddef>

namespace trv {

namespace {

constexpr int KEY_EOF = 4;   // ^D
constexpr int KEY_BS = 8;    // ^H
constexpr int KEY_KILL = 21; // ^U
constexpr int KEY_WORD = 23; // ^W
constexpr int KEY_ESC = 27;
constexpr int KEY_DEL = 127;

int ring_prev(int i) {
    return (i + CL_HISTSLOTS - 1) % CL_HISTSLOTS;
}
int ring_next(int i) {
    return (i + 1) % CL_HISTSLOTS;
}

void back(std::string &echo, size_t n) {
    echo.append(n, '\b');
}

// Redraws the line from the cursor to its end, blanks out `erased` cells
// that the line no longer covers and returns the terminal cursor to ours.
void redraw_tail(const CLEDIT &ed, size_t erased, std::string &echo) {
    size_t tail = ed.buf.size() - static_cast<size_t>(ed.cursor);
    echo.append(ed.buf, static_cast<size_t>(ed.cursor), tail);
    echo.append(erased, ' ');
    back(echo, tail + erased);
}

void delete_left(CLEDIT &ed, size_t n, std::string &echo) {
    if (n == 0) return;
    back(echo, n);
    ed.cursor -= static_cast<int>(n);
    ed.buf.erase(static_cast<size_t>(ed.cursor), n);
    redraw_tail(ed, n, echo);
}

void insert(CLEDIT &ed, char c, std::string &echo) {
    if (ed.buf.size() >= CL_LINEMAX) {
        echo += CL_BELL;
        return;
    }
    ed.buf.insert(ed.buf.begin() + ed.cursor, c);
    echo += c;
    ++ed.cursor;
    redraw_tail(ed, 0, echo);
}

size_t word_left(const CLEDIT &ed) {
    size_t i = static_cast<size_t>(ed.cursor);
    while (i > 0 && ed.buf[i - 1] == ' ') --i;
    while (i > 0 && ed.buf[i - 1] != ' ') --i;
    return static_cast<size_t>(ed.cursor) - i;
}

void show_history(CLEDIT &ed, int slot, std::string &echo) {
    back(echo, static_cast<size_t>(ed.cursor));
    echo.append(ed.buf.size(), ' ');
    back(echo, ed.buf.size());
    ed.hist.current = slot;
    ed.buf = ed.hist.slot[slot];
    ed.cursor = static_cast<int>(ed.buf.size());
    echo += ed.buf;
}

void arrow(CLEDIT &ed, int c, std::string &echo) {
    CLHISTORY &h = ed.hist;
    switch (c) {
    case 'A':
        if (ring_prev(h.current) == h.oldest)
            echo += CL_BELL;
        else
            show_history(ed, ring_prev(h.current), echo);
        break;
    case 'B':
        if (h.current == h.next)
            echo += CL_BELL;
        else
            show_history(ed, ring_next(h.current), echo);
        break;
    case 'C':
        if (ed.cursor < static_cast<int>(ed.buf.size())) echo += ed.buf[ed.cursor++];
        break;
    case 'D':
        if (ed.cursor > 0) {
            --ed.cursor;
            echo += '\b';
        }
        break;
    default:
        break;
    }
}

} // namespace

int cledit(CLEDIT &ed, int c, std::string &echo) {
    if (c < 0) return -1;
    if (ed.esc == 1) {
        ed.esc = c == '[' ? 2 : 0;
        return 0;
    }
    if (ed.esc == 2) {
        ed.esc = 0;
        arrow(ed, c, echo);
        return 0;
    }
    switch (c) {
    case '\n':
        ed.hist.slot[ed.hist.next] = ed.buf;
        echo += "\r\n";
        // The daemon answers a bare newline with a prompt.
        if (ed.buf.empty()) ed.buf.push_back('\n');
        return static_cast<int>(ed.buf.size());
    case KEY_EOF:
        return -1;
    case KEY_BS:
    case KEY_DEL:
        delete_left(ed, ed.cursor > 0 ? 1 : 0, echo);
        return 0;
    case KEY_KILL:
        delete_left(ed, static_cast<size_t>(ed.cursor), echo);
        return 0;
    case KEY_WORD:
        delete_left(ed, word_left(ed), echo);
        return 0;
    case KEY_ESC:
        ed.esc = 1;
        return 0;
    default:
        if (isprint(c)) insert(ed, static_cast<char>(c), echo);
        return 0;
    }
}

void cl_line_done(CLEDIT &ed) {
    CLHISTORY &h = ed.hist;
    const std::string &line = h.slot[h.next];
    if (!line.empty()) {
        int prev = ring_prev(h.next);
        if (prev == h.oldest || h.slot[prev] != line) {
            h.next = ring_next(h.next);
            // A full ring drops its oldest line to keep the boundary.
            if (h.next == h.oldest) h.oldest = ring_next(h.oldest);
        }
    }
    h.current = h.next;
    h.slot[h.next].clear();
    ed.buf.clear();
    ed.cursor = 0;
    ed.esc = 0;
}

} // namespace trv
