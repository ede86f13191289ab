#include "trv/common/trv.hpp"
#include "trv/process/process.hpp"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

namespace trv {

void daemonize(Trv &) {
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "cannot fork\n");
        exit(71);
    }
    if (pid > 0) exit(0);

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
}

} // namespace trv
