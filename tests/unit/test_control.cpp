// The daemon side of the control channel: a real pipe pair stands in for the
// FIFOs, so the very same read and write code runs.
#include "fixture.hpp"
#include "trv/common/eventlog.hpp"
#include "trv/common/out.hpp"
#include "trv/engine/interfaces.hpp"
#include "trv/process/cledit.hpp"
#include "trv/process/process.hpp"

#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using trv::test::Daemon;

namespace {

// Writes into a non-blocking pipe until it is full; returns what it wrote.
std::string fill_pipe(int fd) {
    std::string all;
    for (size_t size : {size_t(4096), size_t(1)}) {
        const std::string piece(size, 'f');
        while (write(fd, piece.data(), size) == static_cast<ssize_t>(size)) all += piece;
    }
    return all;
}

std::string log_text(Daemon &d) {
    trv::StrOut o;
    trv::log_show(d.t(), o);
    return o.text;
}

class ControlSlot : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(pipe(in), 0);
        ASSERT_EQ(pipe(out), 0);
        fcntl(out[1], F_SETFL, O_NONBLOCK);
        int i = trv::if_slot_take(d.t());
        ASSERT_GE(i, 0);
        slot = &d.t().ifs.slots[i];
        slot->kind = trv::IF_COMMAND;
        slot->fd = in[0];
        slot->write_fd = out[1];
        slot->output = std::make_unique<trv::QueuedOut>(out[1]);
        d.t().ifs.count = i + 1;
    }
    void TearDown() override {
        close(in[1]);
        close(out[0]);
    }
    // Writes `text` into the input pipe and lets the daemon read it once.
    void feed(const std::string &text) {
        ASSERT_EQ(write(in[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ASSERT_TRUE(trv::if_receive(d.t(), *slot));
        trv::ctl_input(d.t(), *slot, reinterpret_cast<const char *>(slot->frame), slot->len);
    }
    // Writes `text` (less than the pipe holds) and lets the daemon read until
    // the pipe is empty, in reads of at most FRAME_READMAX bytes.
    void feed_all(const std::string &text) {
        ASSERT_EQ(write(in[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        for (int pending = 1; ioctl(in[0], FIONREAD, &pending) == 0 && pending > 0;) {
            ASSERT_TRUE(trv::if_receive(d.t(), *slot));
            trv::ctl_input(d.t(), *slot, reinterpret_cast<const char *>(slot->frame), slot->len);
        }
    }
    std::string answer() {
        std::string s;
        char buf[65536];
        fcntl(out[0], F_SETFL, O_NONBLOCK);
        for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) s.append(buf, n);
        return s;
    }
    // Everything the channel still has for its client: the pipe and the
    // queue, handed over as the pipe takes it.
    std::string drain() {
        std::string s = answer();
        for (int rounds = 0; rounds < 100000 && slot->output->queued() > 0; ++rounds) {
            slot->output->pump();
            s += answer();
        }
        return s;
    }

    Daemon d;
    int in[2], out[2];
    trv::INTERFACE *slot = nullptr;
};

TEST_F(ControlSlot, EachLineOfAReadIsExecutedAndAnswered) {
    feed("\n");
    EXPECT_EQ(answer(), "trv# ");
    feed("hostname a\r\n\nshow instance\n! clisync\n");
    // the empty line counts as a line of its own; CR LF is one line end
    EXPECT_EQ(answer(), "a# a#   this is Torvane instance 0\na# " + std::string(1, '\0'));
    // a line runs once its line end has come, however the reads cut it
    feed("hostname b");
    EXPECT_EQ(answer(), "");
    feed("\n");
    EXPECT_EQ(answer(), "b# ");
    EXPECT_EQ(slot->packets_received, 4u);
}

TEST_F(ControlSlot, ALineCutByAFullReadIsCompletedByTheNext) {
    // Many lines at once, more than one read takes: no line may be split.
    std::string text;
    int lines = 0;
    while (text.size() < 3 * trv::FRAME_READMAX) {
        text += "set natscan " + std::to_string(1 + lines % 9) + "\n";
        ++lines;
    }
    ASSERT_EQ(write(in[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    while (true) {
        int pending = 0;
        ioctl(in[0], FIONREAD, &pending);
        if (pending == 0) break;
        ASSERT_TRUE(trv::if_receive(d.t(), *slot));
        trv::ctl_input(d.t(), *slot, reinterpret_cast<const char *>(slot->frame), slot->len);
    }
    std::string a = answer();
    EXPECT_EQ(a.find("ERROR"), std::string::npos);
    size_t prompts = 0;
    for (size_t p = 0; (p = a.find("trv# ", p)) != std::string::npos; p += 5) ++prompts;
    EXPECT_EQ(prompts, static_cast<size_t>(lines));
    EXPECT_TRUE(d.t().ctl[slot - d.t().ifs.slots].carry.empty());
}

// `line` filled with blanks to `length` characters.
std::string padded(const std::string &line, size_t length) {
    return line + std::string(length - line.size(), ' ');
}

// A line longer than the client's editor holds is refused whole with its
// length, however many reads it takes, and the next line runs as usual.
TEST_F(ControlSlot, OverlongLineIsRefusedWhole) {
    const std::string max = std::to_string(trv::CL_LINEMAX);
    struct Case {
        std::string text;
        std::string answer;
    };
    const Case cases[] = {
        // Its tail used to run as a command of its own once 32 KiB were held.
        {"remark " + std::string(35983, 'x') + " hostname injected\nhostname next\n",
         "  ERROR: line too long: 36008 characters, at most " + max + "\ntrv# next# "},
        {padded("hostname limit", trv::CL_LINEMAX) + "\n", "limit# "},
        {padded("hostname over", trv::CL_LINEMAX + 1) + "\r\nhostname next\r\n",
         "  ERROR: line too long: " + std::to_string(trv::CL_LINEMAX + 1) +
             " characters, at most " + max + "\ntrv# next# "},
    };
    for (const Case &c : cases) {
        feed("no hostname x\n");
        answer();
        feed_all(c.text);
        EXPECT_EQ(answer(), c.answer) << c.text.substr(0, 20);
        EXPECT_TRUE(d.t().ctl[slot - d.t().ifs.slots].carry.empty());
        EXPECT_EQ(d.t().ctl[slot - d.t().ifs.slots].overlong, 0u);
    }
    EXPECT_FALSE(d.t().interp.remark_set);
}

TEST_F(ControlSlot, CrLfCutBetweenReadsIsOneLineEnd) {
    feed("set {\r");
    EXPECT_EQ(answer(), "trv+ ");
    // An empty line here would close the block.
    feed("\nnatscan 7\r\n");
    EXPECT_EQ(answer(), "trv+ ");
    EXPECT_EQ(d.t().params.get(trv::P_NATSCAN), 7);
}

// A client marks the start and the end of its session with a NUL byte: what
// a session left, an open block or a line without its line end, ends there.
TEST_F(ControlSlot, SessionMarkClosesTheBlockAndDropsTheUnfinishedLine) {
    feed(std::string("\0server 7 {\nipaddr 10.214.0.77\nhostname half", 44));
    EXPECT_EQ(answer(), "trv+ trv+ ");
    feed(std::string("\0", 1));
    EXPECT_EQ(answer(), "");
    feed(std::string("\0hostname next\n", 15));
    EXPECT_EQ(answer(), "next# ");
    // An over-long line cut short by the end of its session is dropped too.
    feed_all(std::string(trv::CL_LINEMAX + 1, 'x'));
    feed(std::string("\0\n", 2));
    EXPECT_EQ(answer(), "next# ");
}

// The two channels do not share a block: each session sees only its own.
TEST_F(ControlSlot, EachChannelHasItsOwnBlock) {
    int in2[2], out2[2];
    ASSERT_EQ(pipe(in2), 0);
    ASSERT_EQ(pipe(out2), 0);
    fcntl(out2[0], F_SETFL, O_NONBLOCK);
    fcntl(out2[1], F_SETFL, O_NONBLOCK);
    int i = trv::if_slot_take(d.t());
    ASSERT_GE(i, 0);
    trv::INTERFACE &aux = d.t().ifs.slots[i];
    aux.kind = trv::IF_COMMAND;
    aux.fd = in2[0];
    aux.write_fd = out2[1];
    aux.output = std::make_unique<trv::QueuedOut>(out2[1]);
    d.t().ifs.count = i + 1;
    auto aux_feed = [&](const std::string &text) {
        std::string got;
        EXPECT_EQ(write(in2[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        EXPECT_TRUE(trv::if_receive(d.t(), aux));
        trv::ctl_input(d.t(), aux, reinterpret_cast<const char *>(aux.frame), aux.len);
        char buf[4096];
        for (ssize_t n; (n = read(out2[0], buf, sizeof buf)) > 0;) got.append(buf, n);
        return got;
    };

    feed("set {\n");
    EXPECT_EQ(answer(), "trv+ ");
    EXPECT_EQ(aux_feed("hostname aux\n"), "aux# ");
    feed("natscan 4\n");
    EXPECT_EQ(answer(), "aux+ ");
    EXPECT_EQ(d.t().params.get(trv::P_NATSCAN), 4);
    EXPECT_EQ(aux_feed("set natscan 5\n"), "aux# ");
    EXPECT_EQ(d.t().params.get(trv::P_NATSCAN), 5);
    for (int fd : {in2[1], out2[0]}) close(fd);
}

// A client that stops reading holds nothing up: its answers wait in the
// channel's queue, and when it reads again it gets every one, in order.
TEST_F(ControlSlot, ClientThatStopsReadingLaterGetsEveryAnswerInOrder) {
    feed("show parameters\n");
    const std::string one = answer();
    ASSERT_GT(one.size(), 500u);
    for (int i = 0; i < 400; ++i) feed("show parameters\n");
    EXPECT_GT(slot->output->queued(), 0u);
    std::string want;
    for (int i = 0; i < 400; ++i) want += one;
    EXPECT_EQ(drain(), want);
    EXPECT_EQ(slot->output->queued(), 0u);
}

// Past its bound the queue is dropped and the session ends, in the log and
// for the client, which finds the notice behind what the pipe held. The
// session's later lines do not run; the next session works as usual.
TEST_F(ControlSlot, QueuePastItsBoundEndsTheSessionAndSaysSo) {
    constexpr size_t limit = 128 * 1024;
    slot->output = std::make_unique<trv::QueuedOut>(out[1], limit);
    feed("show parameters\n");
    const std::string one = answer();
    std::string lines;
    for (size_t n = 0; n < (limit + 65536) / one.size() + 20; ++n) lines += "show parameters\n";
    feed_all(lines + "hostname skipped\n");
    feed("hostname skipped\n");
    EXPECT_NE(log_text(d).find("control session ended: its client left "), std::string::npos);
    std::string got = drain();
    const std::string notice = "\n  ERROR: session ended: answers not read\n";
    ASSERT_GT(got.size(), notice.size());
    EXPECT_EQ(got.substr(0, one.size()), one);
    EXPECT_EQ(got.substr(got.size() - notice.size()), notice);
    EXPECT_FALSE(d.t().interp.hostname_set);
    feed(std::string("\0\0hostname next\n", 16));
    EXPECT_EQ(drain(), "next# ");
}

// One mark ends a session whose client still reads the answers behind it
// (a script's end); two in a row, even cut apart by the reads, drop what is
// queued, for nobody will read it (a client killed mid-answer, or a new one).
TEST_F(ControlSlot, TwoMarksInARowDropTheQueuedAnswers) {
    const std::string nul(1, '\0');
    struct Case {
        std::vector<std::string> reads;
        bool kept;
        std::string answers; // of the lines between the marks
    };
    const Case cases[] = {
        {{nul + "! clisync\n"}, true, ""},
        {{nul + nul + "! clisync\n"}, false, ""},
        {{nul, nul + "! clisync\n"}, false, ""},
        {{nul + "x" + nul + "! clisync\n"}, true, ""},
        {{nul + "\n" + nul + "! clisync\n"}, true, "trv# "},
    };
    for (const Case &c : cases) {
        const std::string filler = fill_pipe(out[1]);
        slot->output->put("old answer\n");
        for (const std::string &r : c.reads) feed(r);
        EXPECT_EQ(drain(), filler + (c.kept ? "old answer\n" : "") + c.answers + nul)
            << ::testing::PrintToString(c.reads);
    }
}

// Partial writes through a small pipe that the reader drains a little at a
// time: every byte arrives, in order, and the queue is given back.
TEST(QueuedOut, SlowReaderGetsEverythingInOrder) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    fcntl(p[1], F_SETFL, O_NONBLOCK);
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    fcntl(p[1], F_SETPIPE_SZ, 4096);
    trv::QueuedOut o(p[1]);
    for (int i = 0; i < 20000; ++i) o.print("line %05d\n", i);
    EXPECT_FALSE(o.pump());
    EXPECT_GT(o.queued(), 20000u * 11 - 65536);
    std::string got;
    char buf[1000];
    for (int rounds = 0; rounds < 100000 && (o.queued() > 0 || got.size() < 20000u * 11);
         ++rounds) {
        ssize_t n = read(p[0], buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
        o.pump();
    }
    EXPECT_EQ(o.queued(), 0u);
    ASSERT_EQ(got.size(), 20000u * 11);
    for (int i = 0; i < 20000; i += 997) {
        char want[16];
        snprintf(want, sizeof want, "line %05d\n", i);
        EXPECT_EQ(got.substr(i * 11, 11), want);
    }
    for (int fd : p) close(fd);
}

} // namespace
