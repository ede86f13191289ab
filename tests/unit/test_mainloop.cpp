// Passes of the main loop over socketpair interfaces and a control pipe: a
// flood on one interface is served in bounded batches, in arrival order, and
// neither the other interface nor the control channel waits for it to end.
#include "fixture.hpp"
#include "framebuilder.hpp"
#include "trv/common/clock.hpp"
#include "trv/engine/interfaces.hpp"
#include "trv/engine/send_thread.hpp"
#include "trv/process/process.hpp"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using trv::test::Daemon;

namespace {

class MainPass : public ::testing::Test {
  protected:
    void SetUp() override {
        eth1 = d.fake_interface("eth1", &peer1);
        eth2 = d.fake_interface("eth2", &peer2);
        ASSERT_EQ(pipe(in), 0);
        ASSERT_EQ(pipe(out), 0);
        fcntl(out[1], F_SETFL, O_NONBLOCK);
        int i = trv::if_slot_take(d.t());
        trv::INTERFACE &c = d.t().ifs.slots[i];
        c.kind = trv::IF_COMMAND;
        c.fd = in[0];
        c.write_fd = out[1];
        c.output = std::make_unique<trv::QueuedOut>(out[1]);
        ctl = i;
        d.t().ifs.count = i + 1;
        trv::loop_slots(d.t(), ls);
        d.t().last_tick = trv::uptime_seconds(d.t()); // no tick unless a test lets time pass
    }
    void TearDown() override {
        for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    }
    // Frames of one flow: a broadcast with a sequence number behind the header.
    void flood(int peer, int count) {
        for (int n = 0; n < count; ++n) {
            unsigned char f[64] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 2,
                                   0,    0,    0,    0,    1,    0x88, 0xb5};
            f[14] = static_cast<unsigned char>(n >> 8);
            f[15] = static_cast<unsigned char>(n);
            ASSERT_EQ(send(peer, f, sizeof f, 0), 64);
        }
    }
    uint64_t received(int slot) { return d.t().ifs.slots[slot].packets_received; }
    std::string answer() {
        std::string s;
        char buf[4096];
        fcntl(out[0], F_SETFL, O_NONBLOCK);
        for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
            s.append(buf, static_cast<size_t>(n));
        return s;
    }

    // Passes until the channel's answers have all left and `want` arrived;
    // what the client read meanwhile.
    std::string read_while_passing(const std::string &want) {
        std::string got;
        for (int pass = 0; pass < 2000 && got.find(want) == std::string::npos; ++pass) {
            got += answer();
            trv::main_pass(d.t(), ls, 0);
        }
        return got + answer();
    }
    trv::QueuedOut &answers() { return *d.t().ifs.slots[ctl].output; }

    Daemon d;
    int ctl = -1;
    trv::LOOPSLOTS ls;
    int eth1 = -1, eth2 = -1, peer1 = -1, peer2 = -1;
    int in[2] = {-1, -1}, out[2] = {-1, -1};
};

TEST_F(MainPass, AFloodIsServedInBatchesBesideTheOthers) {
    flood(peer1, 3 * trv::LOOP_BATCH + 5);
    flood(peer2, 3);
    ASSERT_EQ(write(in[1], "show uptime\n", 12), 12);
    trv::main_pass(d.t(), ls, 0);
    EXPECT_EQ(received(eth1), uint64_t(trv::LOOP_BATCH));
    EXPECT_EQ(received(eth2), 3u);
    EXPECT_NE(answer().find("current uptime is"), std::string::npos);
    for (int pass = 0; pass < 3; ++pass) trv::main_pass(d.t(), ls, 0);
    EXPECT_EQ(received(eth1), uint64_t(3 * trv::LOOP_BATCH + 5));
}

TEST_F(MainPass, FramesLeaveInTheOrderTheyCame) {
    d.run("l2switch"); // broadcasts go out on the other interface
    flood(peer1, 2 * trv::LOOP_BATCH + 7);
    for (int pass = 0; pass < 3; ++pass) trv::main_pass(d.t(), ls, 0);
    int next = 0;
    unsigned char f[128];
    for (ssize_t n; (n = recv(peer2, f, sizeof f, MSG_DONTWAIT)) > 0; ++next)
        ASSERT_EQ(f[14] << 8 | f[15], next);
    EXPECT_EQ(next, 2 * trv::LOOP_BATCH + 7);
}

TEST_F(MainPass, ANewSecondRunsTheTickBeforeAnySlot) {
    flood(peer1, 2);
    unsigned before = trv::uptime_peek(d.t());
    d.platform.clock += 1;
    trv::main_pass(d.t(), ls, 0);
    EXPECT_EQ(d.t().last_tick, before + 1);
    EXPECT_EQ(received(eth1), 0u); // still waiting, served in the next pass
    trv::main_pass(d.t(), ls, 0);
    EXPECT_EQ(received(eth1), 2u);
}

// The stop signals as `trv stop` and a service manager send them, from
// another thread while the loop sleeps in its wait: the handler only notes
// the signal, the loop wakes at once and ends the daemon as `stop` does. A
// VRRP master's last frame is its resignation, and the network slots are let
// go (their offloads put back, their dumps closed).
TEST(StopSignal, WakesTheLoopWhichEndsTheDaemonAsStopDoes) {
    struct sigaction saved_hup, saved_term;
    sigaction(SIGHUP, nullptr, &saved_hup);
    sigaction(SIGTERM, nullptr, &saved_term);
    trv::stop_signals_install();
    for (int sig : {SIGHUP, SIGTERM}) {
        const char *name = sig == SIGHUP ? "SIGHUP" : "SIGTERM";
        Daemon d;
        int peer = -1;
        d.fake_interface("eth1", &peer);
        for (const char *line : {"network 1 addr 198.51.100.0", "network 1 mask 255.255.255.0",
                                 "network 1 real 198.51.100.2", "network 1 virt 198.51.100.1",
                                 "network 1 interface eth1", "commit network 1",
                                 "vrrp priority 255", "vrrp vrid 7", "vrrp network 1"})
            d.run(line);
        ASSERT_EQ(d.t().vrrp.state, trv::VRRP_MASTER) << name;
        trv::test::frames_sent(peer);
        trv::LOOPSLOTS ls;
        trv::loop_slots(d.t(), ls);
        d.t().last_tick = trv::uptime_seconds(d.t());

        std::thread sender([sig] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            kill(getpid(), sig);
        });
        auto start = std::chrono::steady_clock::now();
        int code = -1;
        try {
            for (int pass = 0; pass < 3; ++pass) trv::main_pass(d.t(), ls, 5000);
        } catch (const trv::test::ExitCalled &e) {
            code = e.code;
        }
        sender.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << name;
        EXPECT_EQ(code, 0) << name;
        EXPECT_EQ(trv::stop_signal_noted(), 0) << name; // handled once

        auto frames = trv::test::frames_sent(peer);
        ASSERT_FALSE(frames.empty()) << name;
        const auto &last = frames.back();
        ASSERT_GE(last.size(), 42u);
        EXPECT_EQ(last[34], 0x21) << name;
        EXPECT_EQ(last[36], 0) << name; // priority 0: the backup takes over now
        EXPECT_EQ(d.t().ifs.slots[0].kind, trv::IF_FREE) << name;

        std::string log = d.out("show log");
        auto stopping = log.find(std::string("6 ") + name + " received: stopping");
        EXPECT_NE(stopping, std::string::npos) << log;
        EXPECT_NE(log.find("6 exiting with returncode 0", stopping), std::string::npos) << log;
    }
    sigaction(SIGHUP, &saved_hup, nullptr);
    sigaction(SIGTERM, &saved_term, nullptr);
}

// A client that does not read its answers holds up neither frames nor its
// own answers: the loop queues them, serves the frames, and hands the pipe
// the rest as it makes room.
TEST_F(MainPass, AFullAnswerPipeHoldsUpNothing) {
    std::string filler;
    const std::string piece(4096, 'f');
    while (write(out[1], piece.data(), piece.size()) == 4096) filler += piece;
    const std::string want = d.run("show parameters");
    ASSERT_EQ(write(in[1], "show parameters\n", 16), 16);
    flood(peer1, 3);
    trv::main_pass(d.t(), ls, 0);
    EXPECT_EQ(received(eth1), 3u);
    EXPECT_GT(answers().queued(), 0u);
    flood(peer1, 2);
    trv::main_pass(d.t(), ls, 0);
    EXPECT_EQ(received(eth1), 5u);
    std::string got = read_while_passing(want);
    EXPECT_EQ(got.size(), filler.size() + want.size());
    EXPECT_EQ(got.substr(filler.size()), want);
    EXPECT_EQ(answers().queued(), 0u);
}

// A channel whose client is far behind with its answers is not read until the
// client catches up: its commands wait in its own pipe.
TEST_F(MainPass, AChannelFarBehindWithItsAnswersIsReadOnceItCatchesUp) {
    answers().put(std::string(6u << 20, 'a'));
    ASSERT_GT(answers().queued(), 4u << 20);
    ASSERT_EQ(write(in[1], "show uptime\n", 12), 12);
    for (int pass = 0; pass < 3; ++pass) trv::main_pass(d.t(), ls, 0);
    EXPECT_EQ(received(ctl), 0u);
    std::string got = read_while_passing("current uptime is");
    EXPECT_EQ(received(ctl), 1u);
    EXPECT_EQ(got.find_first_not_of('a'), size_t(6u << 20));
}

} // namespace

// When the main thread hands a batch to the send thread: a full batch, or one
// that carries many bytes, goes over; a light one stays, and so does every
// batch of a process confined to one CPU. The slots have no sockets, so the
// send thread only takes the hand-over.
TEST(SendHandover, FullOrHeavyBatchesGoOver) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    if (CPU_COUNT(&all) < 2) {
        GTEST_SKIP() << "needs two CPUs";
    }
    struct Case {
        const char *what;
        bool full;
        unsigned frames, bytes;
        bool one_cpu, over;
    } cases[] = {
        {"light partial batch", false, 10, 10 * 200, false, false},
        {"full batch", true, 64, 64 * 60, false, true},
        {"heavy partial batch", false, 12, 12 * 1514, false, true},
        {"full batch on one CPU", true, 64, 64 * 1514, true, false},
    };
    for (const Case &c : cases) {
        Daemon d;
        int i = trv::if_slot_take(d.t());
        trv::INTERFACE &s = d.t().ifs.slots[i];
        s.kind = trv::IF_NETWORK;
        d.t().ifs.count = i + 1;
        s.ring.tx_pending = c.frames;
        s.ring.tx_pending_bytes = c.bytes;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        if (c.one_cpu) {
            ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        }
        bool over = trv::if_handover(d.t(), c.full);
        sched_setaffinity(0, sizeof all, &all);
        EXPECT_EQ(over, c.over) << c.what;
        // Frames handed over are no longer the main thread's to send.
        EXPECT_EQ(s.ring.tx_pending, c.over ? 0u : c.frames) << c.what;
    }
}
