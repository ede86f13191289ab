#include "trv/process/cledit.hpp"

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace trv {

namespace {

constexpr int KEY_HOME = 1;  // ^A
constexpr int KEY_END = 5;   // ^E
constexpr int KEY_TAIL = 11; // ^K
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

void home(CLEDIT &ed, std::string &echo) {
    back(echo, static_cast<size_t>(ed.cursor));
    ed.cursor = 0;
}

void end(CLEDIT &ed, std::string &echo) {
    echo.append(ed.buf, static_cast<size_t>(ed.cursor), std::string::npos);
    ed.cursor = static_cast<int>(ed.buf.size());
}

void delete_right(CLEDIT &ed, size_t n, std::string &echo) {
    if (n == 0) return;
    ed.buf.erase(static_cast<size_t>(ed.cursor), n);
    redraw_tail(ed, n, echo);
}

// The key an escape sequence stands for: its final byte, with the number in
// front of a "~" (ESC [ 3 ~ is Delete). Unknown keys do nothing.
void key(CLEDIT &ed, int final, const std::string &param, std::string &echo) {
    CLHISTORY &h = ed.hist;
    int number = final == '~' && !param.empty() && isdigit(static_cast<unsigned char>(param[0]))
                     ? atoi(param.c_str())
                     : 0;
    if (final == 'H' || number == 1 || number == 7) return home(ed, echo);
    if (final == 'F' || number == 4 || number == 8) return end(ed, echo);
    if (number == 3) return delete_right(ed, ed.cursor < int(ed.buf.size()) ? 1 : 0, echo);
    switch (final) {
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

// Reads an escape sequence byte by byte; no byte of one ever reaches the
// line. ESC [ takes parameter and intermediate bytes up to a final byte
// (0x40 to 0x7e), ESC O one final byte; ESC and anything else is dropped.
void escape(CLEDIT &ed, int c, std::string &echo) {
    if (ed.esc == 1) {
        ed.esc = c == '[' ? 2 : c == 'O' ? 3 : 0;
        ed.param.clear();
        return;
    }
    if (ed.esc == 2 && c >= 0x20 && c <= 0x3f) {
        if (ed.param.size() < 16) ed.param.push_back(static_cast<char>(c));
        return;
    }
    ed.esc = 0;
    if (c >= 0x40 && c <= 0x7e) key(ed, c, ed.param, echo);
}

} // namespace

int cledit(CLEDIT &ed, int c, std::string &echo) {
    if (c < 0) return -1;
    if (ed.esc) {
        escape(ed, c, echo);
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
    case KEY_HOME:
        home(ed, echo);
        return 0;
    case KEY_END:
        end(ed, echo);
        return 0;
    case KEY_TAIL:
        delete_right(ed, ed.buf.size() - static_cast<size_t>(ed.cursor), echo);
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

void cl_history_load(CLEDIT &ed, const std::string &path) {
    if (path.empty()) return;
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return;
    std::vector<std::string> lines;
    char line[CL_LINEMAX + 2];
    while (fgets(line, sizeof line, f)) {
        size_t n = strcspn(line, "\r\n");
        line[n] = '\0';
        if (n == 0) continue;
        lines.emplace_back(line);
        if (lines.size() > size_t(CL_HISTFILE_LINES)) lines.erase(lines.begin());
    }
    fclose(f);
    for (const std::string &l : lines) {
        ed.hist.slot[ed.hist.next] = l;
        cl_line_done(ed);
    }
}

void cl_history_save(const CLEDIT &ed, const std::string &path) {
    if (path.empty()) return;
    const CLHISTORY &h = ed.hist;
    std::vector<const std::string *> lines;
    for (int i = ring_next(h.oldest); i != h.next; i = ring_next(i)) lines.push_back(&h.slot[i]);
    size_t skip = lines.size() > size_t(CL_HISTFILE_LINES) ? lines.size() - CL_HISTFILE_LINES : 0;
    // Written beside and renamed, so that two sessions ending together leave
    // one whole file; created for its owner alone, as it holds commands.
    std::string tmp = path + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    FILE *f = fdopen(fd, "w");
    if (!f) {
        close(fd);
        unlink(tmp.c_str());
        return;
    }
    for (size_t i = skip; i < lines.size(); ++i) fprintf(f, "%s\n", lines[i]->c_str());
    if (fclose(f) != 0 || rename(tmp.c_str(), path.c_str()) != 0) unlink(tmp.c_str());
}

std::string cl_history_path(const char *instance_suffix) {
    const char *home = getenv("HOME");
    if (!home || !*home) return "";
    return std::string(home) + "/.trv" + instance_suffix + "_history";
}

} // namespace trv
