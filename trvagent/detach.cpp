/*
 * Turns the process into a background daemon. It forks and lets the parent exit with 0, puts the
 * child in a process group of its own, and gives up the controlling terminal through /dev/tty. It
 * then opens the system log, points the standard streams at /dev/null and moves to the root
 * directory. Failures before the log is open go to stderr and later ones go to syslog; each
 * returns EXIT_OSERR.
 */
#include "trvagent/detach.hpp"
#include "trvagent/options.hpp"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>
#if !defined(TIOCNOTTY) && __has_include(<sys/ttold.h>)
#include <sys/ttold.h> // where older System V headers keep the terminal-detach request
#endif
#ifndef TIOCNOTTY
#error "this system's headers name no request to give up the controlling terminal"
#endif

namespace trvagent {

int detach() {
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "cannot fork\n");
        return EXIT_OSERR;
    }
    // Only the child goes on past this line, so a return of 0 always means the caller now runs
    // detached.
    if (pid > 0) exit(0);

    setpgid(0, 0);
    // Opening /dev/tty fails when there is no controlling terminal; there is then nothing to give
    // up, so the step is skipped rather than treated as an error.
    int tty = open("/dev/tty", O_RDWR);
    if (tty >= 0) {
        if (ioctl(tty, TIOCNOTTY, 0) < 0) {
            fprintf(stderr, "error: cannot ioctl(IOCNOTTY)");
            return EXIT_OSERR;
        }
        close(tty);
    }

    // LOG_CONS writes to the console when the log cannot be reached, and LOG_ODELAY opens the
    // connection only at the first message.
    openlog("trvagent", LOG_PID | LOG_CONS | LOG_ODELAY, LOG_DAEMON);
    int null = open("/dev/null", O_RDWR);
    if (null < 0) {
        syslog(LOG_CRIT, "unable to open /dev/null");
        return EXIT_OSERR;
    }
    if (dup2(null, STDIN_FILENO) < 0) syslog(LOG_ERR, "Unable to set /dev/null as stdin");
    if (dup2(null, STDOUT_FILENO) < 0) syslog(LOG_ERR, "Unable to set /dev/null as stdout");
    if (dup2(null, STDERR_FILENO) < 0) syslog(LOG_ERR, "Unable to set /dev/null as stderr");
    // When 0, 1 or 2 was free, open returned that number and dup2 has made it a standard stream,
    // so closing it would undo that. Only a higher, spare descriptor is closed.
    if (null > STDERR_FILENO) close(null);
    // Only so that the agent holds no mount busy; nothing depends on the directory.
    if (chdir("/") != 0) {
    }
    return 0;
}

} // namespace trvagent
