#include "trv/process/process.hpp"
#include "trv/process/trv.hpp"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

namespace trv {

namespace {
// The starting process waits this long for the daemon to load its
// configuration, to say how that went where the operator typed `trv start`.
constexpr int LOAD_REPORT_MS = 60000;

void await_load_report(int fd) {
    pollfd p{fd, POLLIN, 0};
    char text[32] = {};
    if (poll(&p, 1, LOAD_REPORT_MS) == 1 && read(fd, text, sizeof text - 1) > 0)
        load_report_print(atoi(text));
}
} // namespace

void load_report_print(int errors) {
    if (errors > 0)
        fprintf(stderr, "Torvane: configuration loaded with %d error%s: see `show log`\n", errors,
                errors == 1 ? "" : "s");
}

int daemonize(Trv &) {
    int report[2];
    bool reported = pipe2(report, O_CLOEXEC) == 0;
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "cannot fork\n");
        exit(71);
    }
    if (pid > 0) {
        if (reported) {
            close(report[1]);
            await_load_report(report[0]);
        }
        exit(0);
    }
    if (reported) close(report[0]);

    setpgid(0, 0);
    int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty >= 0) {
        if (ioctl(tty, TIOCNOTTY, 0) < 0) {
            fprintf(stderr, "error: cannot ioctl(IOCNOTTY)");
            exit(71);
        }
        close(tty);
    }
    // The ring is not written from here: these failures reach the system log.
    int null = open("/dev/null", O_RDWR);
    if (null < 0) {
        syslog(LOG_CRIT, "unable to open /dev/null");
        exit(71);
    }
    if (dup2(null, 0) < 0) syslog(LOG_ERR, "Unable to set /dev/null as stdin");
    if (dup2(null, 1) < 0) syslog(LOG_ERR, "Unable to set /dev/null as stdout");
    if (dup2(null, 2) < 0) syslog(LOG_ERR, "Unable to set /dev/null as stderr");
    if (null > 2) close(null);
    if (chdir("/") != 0) { /* not fatal */
    }
    return reported ? report[1] : -1;
}

} // namespace trv
