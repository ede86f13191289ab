/*
 * Tests the line editor behind the control client: editing keys, Enter and end of input, the
 * length limit, history recall, history kept in a file, and a whole client session. Term feeds
 * bytes one at a time to cledit, replays each echo on a one-row Screen, copies every completed
 * line into `sent` before calling cl_line_done, and after each byte checks that screen and buffer
 * agree. The session test forks a child that runs ctl_session on a pseudo-terminal, while the
 * parent plays the daemon through two FIFOs and polls both ends.
 */
#include "fixture.hpp"
#include "trv/common/process_exit.hpp"
#include "trv/process/cledit.hpp"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using trv::CLEDIT;

namespace {

// Arrow keys as ESC [ sequences; the tests splice them into the typed strings.
const std::string UP = "\x1b[A", DOWN = "\x1b[B", RIGHT = "\x1b[C", LEFT = "\x1b[D";
// DEL, the usual backspace byte; the "^H at the end" case shows that a bare \b erases as well.
const std::string DEL = "\x7f";

// A one-row terminal that plays back the echo, so that every test checks
// what the operator would see rather than the exact echo bytes.
struct Screen {
    // Writing past the end pads with blanks, so a line erased by blanks still leaves trailing
    // spaces here.
    std::string row;
    size_t col = 0;
    int bells = 0;
    // Set when a backspace is echoed at column 0; shows_buffer then reports a failure.
    bool moved_before_start = false;

    // A backspace only moves left and erases nothing, so the editor must overwrite with blanks. A
    // newline clears the row but keeps the column, so the echo "\r\n" leaves an empty row at
    // column 0.
    void apply(std::string_view echo) {
        for (char ch : echo) {
            if (ch == '\b') {
                if (col == 0)
                    moved_before_start = true;
                else
                    --col;
            } else if (ch == '\a') {
                ++bells;
            } else if (ch == '\r') {
                col = 0;
            } else if (ch == '\n') {
                row.clear();
            } else {
                // For example, a write at column 3 on a one-character row first pads the row to
                // four characters.
                if (col >= row.size()) row.resize(col + 1, ' ');
                row[col++] = ch;
            }
        }
    }
};

// The editor driven byte by byte as the client drives it, with the screen
// checked against the edit buffer after every byte.
struct Term {
    CLEDIT ed;
    Screen scr;
    std::vector<std::string> sent;

    // A positive result means a completed line, a negative one the end of the session; only the
    // positive case resets the editor.
    int key(int c) {
        std::string echo;
        int r = trv::cledit(ed, c, echo);
        scr.apply(echo);
        if (r > 0) {
            sent.push_back(ed.buf);
            trv::cl_line_done(ed);
        }
        return r;
    }

    // Types the bytes and reports the first byte after which the screen no
    // longer matched the buffer.
    testing::AssertionResult type(std::string_view keys) {
        for (size_t i = 0; i < keys.size(); ++i) {
            // The cast keeps bytes above 0x7f at 128..255, so they are never passed as negative
            // values, which cledit treats as the end of input (see key(-1) below).
            key(static_cast<unsigned char>(keys[i]));
            auto ok = shows_buffer();
            if (!ok) return ok << " after byte " << i << " of \"" << keys << "\"";
        }
        return testing::AssertionSuccess();
    }

    // The row must begin with the buffer and hold only blanks after it, so blanks left by a
    // shortened line pass but stale characters fail.
    testing::AssertionResult shows_buffer() const {
        const std::string &b = ed.buf;
        if (scr.moved_before_start) return testing::AssertionFailure() << "cursor left the line";
        if (scr.row.compare(0, b.size(), b) != 0 ||
            scr.row.find_first_not_of(' ', b.size()) != std::string::npos)
            return testing::AssertionFailure()
                   << "screen \"" << scr.row << "\" but buffer \"" << b << "\"";
        if (scr.col != static_cast<size_t>(ed.cursor))
            return testing::AssertionFailure()
                   << "screen column " << scr.col << " but cursor " << ed.cursor;
        return testing::AssertionSuccess();
    }
};

TEST(CleditEdit, KeysChangeLineAndScreenAlike) {
    struct Case {
        const char *name;
        std::string keys;
        std::string line;
        int cursor;
    };
    // Worked case: "show log  " then ^W removes the two blanks and "log", leaving "show " with the
    // cursor at 5.
    const Case cases[] = {
        {"insert in the middle", "abc" + LEFT + LEFT + "X", "aXbc", 2},
        {"right arrow to the end", "abc" + LEFT + LEFT + RIGHT + RIGHT + RIGHT + "d", "abcd", 4},
        {"arrows stop at the ends", "ab" + RIGHT + LEFT + LEFT + LEFT + "<", "<ab", 1},
        {"DEL in the middle", "abcd" + LEFT + LEFT + DEL, "acd", 1},
        {"^H at the end", "abc\b", "ab", 2},
        {"backspace at the start", "ab" + LEFT + LEFT + DEL, "ab", 0},
        {"^U keeps the right part", "hello world" + LEFT + LEFT + LEFT + LEFT + LEFT + "\x15",
         "world", 0},
        {"^W takes blanks then a word", "show log  \x17", "show ", 5},
        {"^W before the cursor only", "one two" + LEFT + LEFT + LEFT + "\x17", "two", 0},
        {"^W on blanks at the start", "  \x17", "", 0},
        {"ESC without [ drops the next byte", "\x1bxy", "y", 1},
        {"unknown ESC [ sequence", "\x1b[Zq", "q", 1},
        {"control and 8-bit bytes", "a\002\t\r\303\251b", "ab", 2},
        {"Home and End, three spellings each", "cd\x1b[Hb\x1b[1~a\x1bOH\x1b[Fe\x1b[4~f\x1bOFg",
         "abcdefg", 7},
        {"Delete takes the character under the cursor", "abc" + LEFT + LEFT + "\x1b[3~", "ac", 1},
        {"Delete at the end", "ab\x1b[3~", "ab", 2},
        {"^A and ^E", "bc\001a\005d", "abcd", 4},
        {"^K keeps the left part", "hello world" + LEFT + LEFT + LEFT + LEFT + LEFT + "\x0b",
         "hello ", 6},
        {"a sequence with parameters leaves no byte", "a\x1b[1;5Cb\x1b[200~c", "abc", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Term t;
        EXPECT_TRUE(t.type(c.keys));
        EXPECT_EQ(t.ed.buf, c.line);
        EXPECT_EQ(t.ed.cursor, c.cursor);
        EXPECT_EQ(t.scr.bells, 0);
    }
}

TEST(CleditEdit, EnterAndEndOfInput) {
    Term t;
    ASSERT_TRUE(t.type("abc" + LEFT));
    std::string echo;
    // Enter with the cursor inside the line sends all of it.
    EXPECT_EQ(trv::cledit(t.ed, '\n', echo), 3);
    EXPECT_EQ(t.ed.buf, "abc");
    EXPECT_EQ(echo, "\r\n");
    t.scr.apply(echo);
    trv::cl_line_done(t.ed);

    // The daemon answers a bare newline with a prompt.
    echo.clear();
    // A bare newline becomes the one-byte line "\n", so its result is 1 rather than 0 and still
    // counts as a line.
    EXPECT_EQ(trv::cledit(t.ed, '\n', echo), 1);
    EXPECT_EQ(t.ed.buf, "\n");
    t.scr.apply(echo);
    trv::cl_line_done(t.ed);

    ASSERT_TRUE(t.type("half"));
    EXPECT_LT(t.key(4), 0);  // ^D ends the session even within a line
    EXPECT_LT(t.key(-1), 0); // so does the end of standard input
}

TEST(CleditEdit, FullLineRingsInsteadOfGrowing) {
    Term t;
    // The screen is set by hand because no echo drew the prefilled line.
    t.ed.buf.assign(trv::CL_LINEMAX - 1, 'x');
    t.ed.cursor = trv::CL_LINEMAX - 1;
    t.scr.row = t.ed.buf;
    t.scr.col = t.ed.buf.size();
    // Appending at the end brings the line to exactly CL_LINEMAX without a bell; the insert after
    // LEFT then rings and changes nothing, so the last byte stays 'y'.
    ASSERT_TRUE(t.type("y"));
    EXPECT_EQ(t.scr.bells, 0);
    ASSERT_TRUE(t.type(LEFT + "z"));
    EXPECT_EQ(t.scr.bells, 1);
    EXPECT_EQ(t.ed.buf.size(), static_cast<size_t>(trv::CL_LINEMAX));
    EXPECT_EQ(t.ed.buf.back(), 'y');
}

TEST(CleditHistory, RepeatsAndEmptyLinesAreNotStored) {
    Term t;
    // Every line is sent, but history keeps only alpha, beta, alpha: the second alpha repeats the
    // one before it and "\n" is empty.
    ASSERT_TRUE(t.type("alpha\nalpha\n\nbeta\nalpha\n"));
    EXPECT_EQ(t.sent, (std::vector<std::string>{"alpha", "alpha", "\n", "beta", "alpha"}));

    // Newest first: alpha, beta, alpha; then the boundary rings.
    ASSERT_TRUE(t.type(UP));
    EXPECT_EQ(t.ed.buf, "alpha");
    ASSERT_TRUE(t.type(UP));
    EXPECT_EQ(t.ed.buf, "beta");
    ASSERT_TRUE(t.type(UP));
    EXPECT_EQ(t.ed.buf, "alpha");
    // Past the oldest entry, UP rings and leaves the buffer as it was.
    ASSERT_TRUE(t.type(UP));
    EXPECT_EQ(t.ed.buf, "alpha");
    EXPECT_EQ(t.scr.bells, 1);

    // Back down to the fresh line, where down rings.
    ASSERT_TRUE(t.type(DOWN + DOWN + DOWN));
    EXPECT_EQ(t.ed.buf, "");
    EXPECT_EQ(t.scr.bells, 1);
    ASSERT_TRUE(t.type(DOWN));
    EXPECT_EQ(t.scr.bells, 2);
}

TEST(CleditHistory, EmptyHistoryRingsBothWays) {
    Term t;
    // With nothing stored, UP and DOWN each ring once and the typed line stays.
    ASSERT_TRUE(t.type("typed" + UP + DOWN));
    EXPECT_EQ(t.scr.bells, 2);
    EXPECT_EQ(t.ed.buf, "typed");
}

TEST(CleditHistory, RecalledLineReplacesLongerOneAndEditsStayOutOfHistory) {
    Term t;
    ASSERT_TRUE(t.type("ab\n"));
    // The screen checks that the longer typed line is blanked out.
    ASSERT_TRUE(t.type("a much longer line" + LEFT + LEFT + UP));
    EXPECT_EQ(t.ed.buf, "ab");
    // The edit to the recalled "ab" is dropped once DOWN leaves it, so UP shows the stored text
    // again.
    ASSERT_TRUE(t.type(DEL + "c" + DOWN + UP));
    EXPECT_EQ(t.ed.buf, "ab");
    // A recalled and edited line is sent and stored as edited.
    ASSERT_TRUE(t.type(DEL + "x\n" + UP));
    EXPECT_EQ(t.sent.back(), "ax");
    EXPECT_EQ(t.ed.buf, "ax");
}

TEST(CleditHistory, FullRingKeepsTheNewestLines) {
    Term t;
    const int typed = 1200;
    // 1200 lines overflow the ring, so only the newest CL_HISTSLOTS - 2 survive.
    for (int i = 1; i <= typed; ++i) ASSERT_TRUE(t.type("line " + std::to_string(i) + "\n"));
    std::vector<std::string> shown;
    // Stops at the first bell; the 2000 bound only guards against a ring that never rings.
    while (t.scr.bells == 0 && shown.size() < 2000) {
        ASSERT_TRUE(t.type(UP));
        if (t.scr.bells == 0) shown.push_back(t.ed.buf);
    }
    // One slot is the boundary and one the line being typed.
    const int kept = trv::CL_HISTSLOTS - 2;
    ASSERT_EQ(shown.size(), static_cast<size_t>(kept));
    EXPECT_EQ(shown.front(), "line " + std::to_string(typed));
    EXPECT_EQ(shown.back(), "line " + std::to_string(typed - kept + 1));
}

// The session against a stand-in daemon: our process holds the instance's
// lock and pid files and both pipes; the client runs in a child on a
// pseudo-terminal with a silence limit of one second.
TEST(CleditSession, SilenceCountsFromTheLastDaemonOutput) {
    using clock = std::chrono::steady_clock;
    trv::test::Daemon d;
    trv::Trv &t = d.t();
    auto path = [&](const char *name) { return trv::instance_path(t, t.set.rundir, name); };

    int lock = open(path("trv%s.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(lockf(lock, F_TLOCK, 0), 0);
    std::string pid = std::to_string(getpid()) + "\n";
    int pf = open(path("trv%s.pid").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(write(pf, pid.data(), pid.size()), static_cast<ssize_t>(pid.size()));
    close(pf);
    ASSERT_EQ(mkfifo(path("trv%s.in").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(path("trv%s.out").c_str(), 0600), 0);
    // Opening each FIFO read-write keeps open from blocking while no client has the other end.
    int in = open(path("trv%s.in").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    int out = open(path("trv%s.out").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);

    int master = -1;
    // The child gets the pseudo-terminal as its terminal; everything it shows is read from
    // `master`.
    pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
        // _exit keeps the child from running the test framework's exit handling; 99 marks a
        // session that returned without exiting.
        try {
            trv::ctl_session(t, "trv%s.in", "trv%s.out", 1);
        } catch (const trv::test::ExitCalled &e) {
            _exit(e.code);
        }
        _exit(99);
    }

    std::string screen, request;
    int status = -1;
    // Waits up to `ms` for either side and takes one read from each that is ready.
    auto pump = [&](int ms) {
        pollfd p[2] = {{master, POLLIN, 0}, {in, POLLIN, 0}};
        char buf[4096];
        if (poll(p, 2, ms) <= 0) return;
        ssize_t n;
        if (p[0].revents && (n = read(master, buf, sizeof buf)) > 0) screen.append(buf, n);
        if (p[1].revents && (n = read(in, buf, sizeof buf)) > 0) request.append(buf, n);
    };
    // The session's start marks and its request for SYNC, then, once that
    // came, an empty line: a prompt's request.
    const std::string greeting("\0\0! clisync\n", 12);
    auto start = clock::now();
    while (request.size() < greeting.size() && clock::now() - start < std::chrono::seconds(5))
        pump(50);
    EXPECT_EQ(request, greeting);
    // A single NUL byte answers the clisync request.
    ASSERT_EQ(write(out, "", 1), 1);
    while (request.size() == greeting.size() && clock::now() - start < std::chrono::seconds(5))
        pump(50);
    EXPECT_EQ(request.substr(greeting.size()), "\n");
    ASSERT_EQ(write(out, "trv# ", 5), 5);

    // A second answer 0.6 s later must start the silence anew.
    auto second = clock::now() + std::chrono::milliseconds(600);
    while (clock::now() < second) pump(20);
    ASSERT_EQ(write(out, "trv# ", 5), 5);
    auto answered = clock::now();

    pid_t done = 0;
    // Up to ten seconds for the child to exit by itself; after that it is killed so the test
    // cannot hang.
    while (done == 0 && clock::now() - answered < std::chrono::seconds(10)) {
        pump(20);
        done = waitpid(child, &status, WNOHANG);
    }
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    // A few more short polls collect the last output, such as the timeout notice.
    for (int i = 0; i < 5; ++i) pump(10);
    auto silence = clock::now() - answered;
    close(master);
    close(in);
    close(out);
    close(lock);

    ASSERT_EQ(done, child) << "the session did not end; screen: " << screen;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // With a limit of one second, silence counted from the first prompt would have ended the
    // session about 0.4 s after the second one; at least 0.9 s shows that the count restarted.
    EXPECT_GE(silence, std::chrono::milliseconds(900));
    // Both prompts must have reached the screen one after the other.
    EXPECT_NE(screen.find("trv# trv# "), std::string::npos) << screen;
    EXPECT_NE(screen.find("... interactive timeout"), std::string::npos) << screen;
}

TEST(CleditHistory, KeptBetweenSessionsBoundedAndPrivate) {
    char dir[] = "/tmp/trv-cledit-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/history";
    Term first;
    // Twenty lines more than the file keeps, plus "uptime", so the oldest lines must be dropped on
    // saving.
    for (int i = 0; i < trv::CL_HISTFILE_LINES + 20; ++i)
        ASSERT_TRUE(first.type("show target " + std::to_string(i) + "\n"));
    ASSERT_TRUE(first.type("uptime\n"));
    trv::cl_history_save(first.ed, path);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Only the owner may read or write the saved history.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    Term next;
    trv::cl_history_load(next.ed, path);
    ASSERT_TRUE(next.type(UP));
    EXPECT_EQ(next.ed.buf, "uptime");
    int older = 1;
    // `older` counts every UP, including the one that rang, so it ends one above the number of
    // lines kept.
    while (next.scr.bells == 0 && older < 2 * trv::CL_HISTFILE_LINES) {
        next.type(UP);
        ++older;
    }
    EXPECT_EQ(older, trv::CL_HISTFILE_LINES + 1); // the bell rang past the oldest kept
    // Kept: "uptime" and targets 21 up to CL_HISTFILE_LINES + 19, which is CL_HISTFILE_LINES lines
    // in all.
    EXPECT_EQ(next.ed.buf, "show target 21");

    Term none;
    // Loading a file that does not exist leaves the history empty, so the first UP rings.
    trv::cl_history_load(none.ed, std::string(dir) + "/missing");
    ASSERT_TRUE(none.type(UP));
    EXPECT_EQ(none.scr.bells, 1);
    unlink(path.c_str());
    rmdir(dir);
}

} // namespace
