#include "trv/common/eventlog.hpp"
#include "trv/common/process_exit.hpp"
#include "trv/common/threads.hpp"
#include "trv/engine/engine_state.hpp"
#include "trv/snmp/snmp.hpp"
#include "trv/snmp/snmp_types.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace trv {

namespace {

constexpr const char REQUEST_PIPE[] = "trv.snmp%s.in";
constexpr const char ANSWER_PIPE[] = "trv.snmp%s.out";

// Read and write: the daemon holds both ends of each pipe, so it never sees
// end of file, and a front-end never finds a pipe without a reader.
int open_pipe(EngineState &t, const std::string &path) {
    int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode))) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        log_msg(t, 0, "cannot open snmp pipe %s", path.c_str());
        process_exit(t, 71);
    }
    return fd;
}

// Takes out whatever the pipe holds: requests of front-ends that gave up
// while no daemon ran would be answered to the wrong front-end, and enough
// of them at once would read as an over-long request.
void drain(int fd) {
    char buf[4096];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

struct SNMPTHREAD {
    EngineState *t;
    SNMPSTATE *s;
};

// How long the thread waits in one poll before it looks whether the daemon
// record is being torn down.
constexpr int POLL_MS = 100;

void *snmp_thread(void *arg) {
    SNMPTHREAD a = *static_cast<SNMPTHREAD *>(arg);
    delete static_cast<SNMPTHREAD *>(arg);
    EngineState &t = *a.t;
    SNMPSTATE &s = *a.s;
    // Signals are the main thread's (its alarm must wake its own poll).
    sigset_t set;
    sigfillset(&set);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT}) sigdelset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    char request[SNMP_READ_MAX];
    char answer[SNMP_READ_MAX];
    bool told = false;
    while (worker_sleep(t, std::chrono::milliseconds(0))) {
        pollfd p = {s.request_fd, POLLIN, 0};
        if (poll(&p, 1, POLL_MS) <= 0) continue;
        ssize_t n = read(s.request_fd, request, sizeof request);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            log_msg(t, 5, "error %d reading from snmp pipe, snmp thread exiting", errno);
            return nullptr;
        }
        if (n == 0) continue;
        // Any local user may write into the request pipe: a request that
        // cannot be one is dropped (said once) rather than ending the thread,
        // which would leave the SNMP daemon without answers for good.
        if (static_cast<size_t>(n) > SNMP_VALUE_MAX) {
            if (!told) log_msg(t, 5, "too much data in snmp pipe, request discarded");
            told = true;
            continue;
        }
        size_t length = snmp_answer(t, s, request, static_cast<size_t>(n), answer);
        // One write: the front-end takes the answer with one read. A full
        // pipe (answers nobody read) loses this one rather than stopping
        // the thread.
        if (length > 0 && write(s.answer_fd, answer, length) < 0) {
        }
    }
    return nullptr;
}

} // namespace

void snmp_open_pipes(EngineState &t, SNMPSTATE &s) {
    std::string in = instance_path(t, t.set.rundir, REQUEST_PIPE);
    std::string out = instance_path(t, t.set.rundir, ANSWER_PIPE);
    // Whoever the SNMP daemon runs its pass programs as must be able to ask:
    // the request pipe takes writes from everyone. The umask is left alone,
    // since other threads run by now.
    if (mkfifo(in.c_str(), 0666) == 0) {
        chmod(in.c_str(), 0666);
    } else if (errno != EEXIST) {
        log_msg(t, 0, "cannot create snmp pipe %s, errno=%d", in.c_str(), errno);
        process_exit(t, 71);
    }
    if (mkfifo(out.c_str(), 0644) != 0 && errno != EEXIST) {
        log_msg(t, 0, "cannot create snmp pipe %s, errno=%d", out.c_str(), errno);
        process_exit(t, 71);
    }
    s.request_fd = open_pipe(t, in);
    s.answer_fd = open_pipe(t, out);
    drain(s.request_fd);
    drain(s.answer_fd);
}

void snmp_thread_start(EngineState &t, SNMPSTATE &s) {
    auto *arg = new SNMPTHREAD{&t, &s};
    if (!thread_start(t, snmp_thread, arg)) delete arg;
}

} // namespace trv
