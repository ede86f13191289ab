#include "trv/health/spawn.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace trv {

namespace {

// Enough for every server's plugin to be killed at once with room to spare;
// should it ever fill up, the caller waits for the child itself.
constexpr int ORPHAN_SLOTS = 1024;

static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the reaper runs in a signal handler");

std::atomic<pid_t> orphans[ORPHAN_SLOTS];
std::atomic<int> reap_requests{0};

void reap_scan() {
    for (auto &slot : orphans) {
        pid_t pid = slot.load();
        if (pid <= 0) continue;
        int status;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) slot.store(0);
    }
}

// Called from the SIGCHLD handler of any thread and from spawn_orphan. Only
// one caller scans at a time; a request that arrives during a scan makes the
// scanning caller go round once more, so a child that ends in the middle of
// a scan is still collected.
void reap_request() {
    int saved_errno = errno;
    if (reap_requests.fetch_add(1) == 0) {
        int seen = 1;
        for (;;) {
            reap_scan();
            int left = reap_requests.fetch_sub(seen) - seen;
            if (left == 0) break;
            seen = left;
        }
    }
    errno = saved_errno;
}

void on_sigchld(int) {
    reap_request();
}

// A descriptor that the child must find above standard error while it sits
// on one of 0 to 2 is lifted first, so that placing the other one cannot
// overwrite it. The copy is close-on-exec; -1 when none was needed.
int lift(int &fd, int target) {
    if (fd < 0 || fd >= 3 || fd == target) return -1;
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy >= 0) fd = copy;
    return copy;
}

} // namespace

pid_t spawn_shell(const char *command, int in_fd, int out_fd) {
    char sh[] = "sh", dash_c[] = "-c";
    char *const argv[] = {sh, dash_c, const_cast<char *>(command), nullptr};
    int lifted_in = lift(in_fd, 0), lifted_out = lift(out_fd, 1);

    // glibc starts the child with CLONE_VM | CLONE_VFORK: the daemon's large
    // mappings (rings, session table) are never copied, whatever their size.
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t fa;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&fa);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setpgroup(&attr, 0); // its own group, killed as one
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                        POSIX_SPAWN_SETSIGMASK);
    if (in_fd >= 0) posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    // Whatever a library left without close-on-exec stays with the daemon.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);

    pid_t pid = -1;
    if (posix_spawn(&pid, "/bin/sh", &fa, &attr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (lifted_in >= 0) close(lifted_in);
    if (lifted_out >= 0) close(lifted_out);
    return pid;
}

int run_command(const char *command) {
    if (command == nullptr || command[0] == '\0') return 1;
    pid_t pid = spawn_shell(command);
    if (pid < 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

void spawn_orphan(pid_t pid) {
    if (pid <= 0) return;
    for (auto &slot : orphans) {
        pid_t expected = 0;
        if (slot.compare_exchange_strong(expected, pid)) {
            // It may have ended before it was handed over, its SIGCHLD long gone.
            reap_request();
            return;
        }
    }
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void reaper_install() {
    struct sigaction sa = {};
    sa.sa_handler = on_sigchld;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &sa, nullptr);
}

void thread_block_signals() {
    sigset_t set;
    sigfillset(&set);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT}) sigdelset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

} // namespace trv
