#include "trv/health/spawn.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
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

// Gives the descriptor the number `target` in the child, without the
// close-on-exec flag.
void place_fd(int fd, int target) {
    if (fd == target) {
        fcntl(fd, F_SETFD, 0);
    } else {
        dup2(fd, target);
    }
}

// Runs in the forked child of a threaded process: async-signal-safe calls
// only, everything else was prepared before the fork.
[[noreturn]] void child_exec(char *const argv[], int in_fd, int out_fd, int max_fd) {
    setpgid(0, 0);
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    // Lift descriptors that sit where the other one must go.
    if (in_fd >= 0 && in_fd < 3 && in_fd != 0) in_fd = fcntl(in_fd, F_DUPFD, 3);
    if (out_fd >= 0 && out_fd < 3 && out_fd != 1) out_fd = fcntl(out_fd, F_DUPFD, 3);
    if (in_fd >= 0) place_fd(in_fd, 0);
    if (out_fd >= 0) place_fd(out_fd, 1);
    if (close_range(3, ~0U, 0) != 0) {
        for (int fd = 3; fd < max_fd; ++fd) close(fd);
    }
    execve("/bin/sh", argv, environ);
    _exit(127);
}

} // namespace

pid_t spawn_shell(const char *command, int in_fd, int out_fd) {
    char sh[] = "sh", dash_c[] = "-c";
    char *const argv[] = {sh, dash_c, const_cast<char *>(command), nullptr};
    int max_fd = 65536;
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
        rl.rlim_cur < (1u << 20)) {
        max_fd = static_cast<int>(rl.rlim_cur);
    }
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) child_exec(argv, in_fd, out_fd, max_fd);
    // Set on both sides: a kill of the group right after the start must not
    // miss a child that has not yet run.
    setpgid(pid, pid);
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
