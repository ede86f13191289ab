#include "trv/common/core.hpp"
#include "trv/common/process_exit.hpp"
#include "trv/snmp/snmp.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace trv {

namespace {

using Clock = std::chrono::steady_clock;

// The SNMP daemon waits for its pass program and answers nothing meanwhile:
// a front-end never waits for ever, neither for the lock that another
// front-end holds nor for an answer that a stopped or stuck daemon will
// never give.
constexpr auto LOCK_WAIT = std::chrono::seconds(2);
constexpr auto ANSWER_WAIT = std::chrono::seconds(1);

void drain(int fd) {
    char buf[4096];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

bool lock_within(int fd, Clock::time_point deadline) {
    for (;;) {
        if (lockf(fd, F_TLOCK, 0) == 0) return true;
        if (errno != EACCES && errno != EAGAIN && errno != EINTR) return false;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// One read of the answer once it is there; -1 when none came in time or the
// daemon went away.
ssize_t read_answer(int fd, char *buf, size_t cap, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0) return -1;
        pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()) + 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return -1;
        ssize_t n = read(fd, buf, cap);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        return n > 0 ? n : -1;
    }
}

// The exchange with the daemon: the answer into `answer`, its length into
// `length` (0: none came). Returns 0 or the exit code of a failure.
int exchange(CoreState &t, char letter, const SNMPOID &oid, char *answer, size_t &length) {
    length = 0;
    std::string in = instance_path(t, t.set.rundir, "trv.snmp%s.in");
    std::string out = instance_path(t, t.set.rundir, "trv.snmp%s.out");
    // Neither open waits: the request pipe is opened for writing too (as the
    // lock needs), the answer pipe without waiting for a writer.
    int req = open(in.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (req < 0) {
        fprintf(stderr, "cannot open snmp pipe %s\n", in.c_str());
        return 69;
    }
    int ans = open(out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (ans < 0) {
        fprintf(stderr, "cannot open snmp pipe %s\n", out.c_str());
        close(req);
        return 69;
    }
    int code = 0;
    if (!lock_within(req, Clock::now() + LOCK_WAIT)) {
        code = 69;
    } else {
        // An answer that a front-end before us gave up on is not ours.
        drain(ans);
        char request[SNMP_REQUEST_LEN + 1];
        snmp_format_request(letter, oid, request);
        if (t.set.debug) fprintf(stderr, "sending [%s] to send-pipe\n", request);
        ssize_t n = -1;
        if (write(req, request, SNMP_REQUEST_LEN) == static_cast<ssize_t>(SNMP_REQUEST_LEN))
            n = read_answer(ans, answer, SNMP_READ_MAX, Clock::now() + ANSWER_WAIT);
        if (n < 0) {
            // No daemon took the request: take it back, so that no later
            // daemon answers it to somebody else.
            drain(req);
            if (t.set.debug) fprintf(stderr, "no answer from receive-pipe\n");
            code = 75;
        } else {
            if (t.set.debug) {
                fprintf(stderr, "received %d bytes from receive-pipe\n", static_cast<int>(n));
                fputs("received [", stderr);
                fwrite(answer, 1, static_cast<size_t>(n), stderr);
                fputs("]\n", stderr);
            }
            length = static_cast<size_t>(n);
        }
        lockf(req, F_ULOCK, 0);
    }
    close(ans);
    close(req);
    return code;
}

bool names_object(const char *answer, size_t length) {
    return length > 0 && length <= SNMP_VALUE_MAX && !(length == 1 && answer[0] == '\n');
}

// A line of the SNMP daemon without its line end; false at end of input.
bool read_line(FILE *in, char *line, size_t cap) {
    if (!fgets(line, static_cast<int>(cap), in)) return false;
    size_t n = strlen(line);
    if (n > 0 && line[n - 1] != '\n' && !feof(in)) {
        // Longer than any OID: the rest of the line goes with it.
        int c;
        while ((c = fgetc(in)) != EOF && c != '\n') {
        }
    }
    line[strcspn(line, "\r\n")] = '\0';
    return true;
}

} // namespace

int snmp_frontend(CoreState &t, char letter, const SNMPOID &oid, FILE *out) {
    char answer[SNMP_READ_MAX];
    size_t length;
    int code = exchange(t, letter, oid, answer, length);
    if (names_object(answer, length)) {
        fwrite(answer, 1, length, out);
        fflush(out);
    }
    return code;
}

void snmp_persist(CoreState &t, FILE *in, FILE *out, bool (*running)(void *), void *arg) {
    char line[1024];
    while (read_line(in, line, sizeof line) && line[0] != '\0') {
        if (!strcmp(line, "PING")) {
            fputs("PONG\n", out);
        } else if (!strcmp(line, "get") || !strcmp(line, "getnext")) {
            char oidtext[1024];
            if (!read_line(in, oidtext, sizeof oidtext)) break;
            SNMPOID oid;
            char answer[SNMP_READ_MAX];
            size_t length = 0;
            if (snmp_parse_oid(oidtext, oid) && running(arg))
                exchange(t, line[3] == 'n' ? 'n' : 'g', oid, answer, length);
            if (names_object(answer, length))
                fwrite(answer, 1, length, out);
            else
                fputs("NONE\n", out);
        } else if (!strcmp(line, "set")) {
            char skip[1024];
            if (!read_line(in, skip, sizeof skip) || !read_line(in, skip, sizeof skip)) break;
            fputs("not-writable\n", out);
        } else {
            fputs("NONE\n", out);
        }
        fflush(out);
    }
}

} // namespace trv
