/*
 * Tests for the spawn helpers. They check run_command's wait status, and that a child starts with
 * no inherited pipe descriptor, a process group of its own and no blocked signals. They check that
 * spawn_shell takes a given stdin and stdout, and that the reaper collects only pids handed over
 * by spawn_orphan. ended and collected tell a zombie from a reaped child through /proc and kill,
 * and within polls such a check every 10 ms until a time limit.
 */
#include "trv/health/spawn.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Gone, or ended and waiting to be collected.
bool ended(pid_t pid) {
    // The third field of the stat line is the state letter; a file that cannot be read means the
    // process is gone, which counts as ended.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string skip, state;
    if (!(in >> skip >> skip >> state)) return true;
    return state == "Z";
}

// Gone altogether: collected by its parent.
bool collected(pid_t pid) {
    // Signal 0 sends nothing and only checks that the pid exists; a zombie still exists and gives
    // 0, so only a reaped child yields ESRCH.
    return kill(pid, 0) != 0 && errno == ESRCH;
}

template <typename Pred>
bool within(std::chrono::milliseconds limit, Pred pred) {
    // pred is checked at least once, and false is returned only when a check fails after the
    // deadline has passed.
    auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST(Spawn, RunCommandReturnsTheWaitStatus) {
    struct Case {
        const char *command;
        bool exited;
        int code; // exit code, or the signal
    };
    // kill -9 $$ makes the shell kill itself, so the status is signalled with 9; a program that
    // cannot be found gives the shell's exit code 127.
    const Case cases[] = {
        {"exit 0", true, 0},
        {"exit 3", true, 3},
        {"kill -9 $$", false, 9},
        {"/nonexistent/program", true, 127},
    };
    for (const Case &c : cases) {
        int status = trv::run_command(c.command);
        ASSERT_NE(status, -1) << c.command;
        EXPECT_EQ(WIFEXITED(status), c.exited) << c.command;
        EXPECT_EQ(c.exited ? WEXITSTATUS(status) : WTERMSIG(status), c.code) << c.command;
    }
    // An empty or null command gives 1 rather than a wait status.
    EXPECT_EQ(trv::run_command(""), 1);
    EXPECT_EQ(trv::run_command(nullptr), 1);
}

TEST(Spawn, ChildStartsClean) {
    // An inherited descriptor without close-on-exec, as a careless library
    // would leave it.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // In the child shell $$ is its own pid, so the test succeeds only when the pipe's write end is
    // absent from its descriptor table.
    std::string fd_closed = "test ! -e /proc/$$/fd/" + std::to_string(fds[1]);
    EXPECT_EQ(trv::run_command(fd_closed.c_str()), 0);
    close(fds[0]);
    close(fds[1]);

    // Its own process group: field 5 of its stat line is its own id.
    EXPECT_EQ(trv::run_command("set -- $(cat /proc/$$/stat); test \"$5\" = $$"), 0);

    // Signals blocked by the spawning thread are not blocked in the child.
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // With SIGTERM blocked here, a child that inherited the mask would keep the signal pending and
    // run exit 0 instead; the old mask is restored right after.
    pthread_sigmask(SIG_BLOCK, &term, &old);
    int status = trv::run_command("kill -TERM $$; exit 0");
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(Spawn, StdinAndStdoutCanBeGiven) {
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_t pid = trv::spawn_shell("read l; echo \"got $l\"", in[0], out[1]);
    ASSERT_GT(pid, 0);
    // The parent drops its copies of the child's ends, so the read loop below sees end of file
    // once the child exits.
    close(in[0]);
    close(out[1]);
    ASSERT_EQ(write(in[1], "x\n", 2), 2);
    // The loop reads at most sizeof buf - 1 bytes, so the zeroed last byte keeps buf terminated
    // for EXPECT_STREQ.
    char buf[32] = {};
    ssize_t n = 0, k;
    while ((k = read(out[0], buf + n, sizeof buf - 1 - n)) > 0) n += k;
    EXPECT_STREQ(buf, "got x\n");
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
    close(in[1]);
    close(out[0]);
}

// The reaper collects handed-over children and leaves every other child to
// the thread that waits for it, while both end side by side.
TEST(Spawn, ReaperTakesOnlyOrphans) {
    // Both reaper tests install the reaper before handing any child over.
    trv::reaper_install();
    std::vector<pid_t> orphans;
    std::atomic<int> wrong{0};
    std::vector<std::thread> waiters;
    // Four threads each run ten commands with their own exit code (10 to 13); a status that is
    // wrong or taken by the reaper counts in wrong.
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&wrong, i] {
            std::string cmd = "exit " + std::to_string(10 + i);
            for (int k = 0; k < 10; ++k) {
                int status = trv::run_command(cmd.c_str());
                if (!WIFEXITED(status) || WEXITSTATUS(status) != 10 + i) ++wrong;
            }
        });
    }
    for (int i = 0; i < 10; ++i) {
        pid_t pid = trv::spawn_shell("exec sleep 30");
        ASSERT_GT(pid, 0);
        // The negative pid signals the child's whole process group, which is its own.
        kill(-pid, SIGKILL);
        // The child may already be dead here, so the hand-over races its end on purpose.
        trv::spawn_orphan(pid);
        orphans.push_back(pid);
    }
    for (auto &w : waiters) w.join();
    EXPECT_EQ(wrong.load(), 0);
    for (pid_t pid : orphans) {
        EXPECT_TRUE(within(std::chrono::seconds(5), [pid] { return collected(pid); })) << pid;
    }
}

TEST(Spawn, OrphanThatEndedBeforeHandOverIsCollected) {
    trv::reaper_install();
    pid_t pid = trv::spawn_shell("exit 0");
    ASSERT_GT(pid, 0);
    // The child is left as a zombie before it is handed over.
    ASSERT_TRUE(within(std::chrono::seconds(5), [pid] { return ended(pid); }));
    trv::spawn_orphan(pid);
    // There is no polling here, so the child must already be gone when spawn_orphan returns.
    EXPECT_TRUE(collected(pid));
}

} // namespace
