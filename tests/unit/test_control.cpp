// The daemon side of the control channel: a real pipe pair stands in for the
// FIFOs, so the very same read and write code runs.
#include "fixture.hpp"
#include "trv/common/out.hpp"
#include "trv/engine/interfaces.hpp"
#include "trv/process/process.hpp"

#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

using trv::test::Daemon;

namespace {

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
        slot->output = std::make_unique<trv::FdOut>(out[1], 200);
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
    std::string answer() {
        std::string s;
        char buf[65536];
        fcntl(out[0], F_SETFL, O_NONBLOCK);
        for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) s.append(buf, n);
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
    // the interactive client sends a line without its newline
    feed("hostname b");
    EXPECT_EQ(answer(), "b# ");
    EXPECT_EQ(slot->packets_received, 3u);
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
    EXPECT_TRUE(slot->carry.empty());
}

TEST_F(ControlSlot, UnreadPipeDoesNotStallAndReaderGetsLaterAnswers) {
    // Nobody drains the output: answers pile up until the pipe is full.
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 400; ++i) feed("show parameters\n");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(2)); // one bounded wait, not one per answer
    EXPECT_TRUE(slot->output->stalled());
    EXPECT_GT(slot->output->dropped(), 0u);

    // A reader shows up and drains; the next answer arrives whole.
    answer();
    feed("show instance\n");
    EXPECT_EQ(answer(), "  this is Torvane instance 0\ntrv# ");
    EXPECT_FALSE(slot->output->stalled());
}

TEST(FdOut, ReaderThatKeepsReadingGetsEverythingInOrder) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    fcntl(p[1], F_SETFL, O_NONBLOCK);
    std::string got;
    pid_t child = fork();
    if (child == 0) {
        close(p[0]);
        trv::FdOut o(p[1], 1000);
        for (int i = 0; i < 20000; ++i) o.print("line %05d\n", i);
        o.flush();
        _exit(o.dropped() == 0 ? 0 : 1);
    }
    close(p[1]);
    char buf[4096];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) {
        got.append(buf, n);
        usleep(100); // a slow but steady reader
    }
    close(p[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(got.size(), 20000u * 11);
    for (int i = 0; i < 20000; i += 997) {
        char want[16];
        snprintf(want, sizeof want, "line %05d\n", i);
        EXPECT_EQ(got.substr(i * 11, 11), want);
    }
}

} // namespace
