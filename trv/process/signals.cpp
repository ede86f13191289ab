#include "trv/common/eventlog.hpp"
#include "trv/common/process_exit.hpp"
#include "trv/process/process.hpp"
#include "trv/process/trv.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace trv {

namespace {

// A signal handler reaches only what is global. The handler notes the
// signal and writes a byte into the pipe that the main loop waits on, so a
// loop asleep in poll wakes at once, whichever thread took the signal.
volatile sig_atomic_t noted = 0;
int wake[2] = {-1, -1};

void on_stop(int sig) {
    int saved = errno;
    noted = sig;
    if (wake[1] >= 0) {
        ssize_t r = write(wake[1], "s", 1); // full: a byte is there already
        (void)r;
    }
    errno = saved;
}

const char *signal_name(int sig) {
    return sig == SIGHUP ? "SIGHUP" : sig == SIGTERM ? "SIGTERM" : "a stop signal";
}

} // namespace

void stop_signals_install() {
    if (wake[0] < 0 && pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) wake[0] = wake[1] = -1;
    struct sigaction sa = {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART; // the pipe wakes the loop; nothing else need see EINTR
    sigaction(SIGHUP, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

int stop_signal_fd() {
    return wake[0];
}

int stop_signal_noted() {
    return noted;
}

void stop_if_signalled(Trv &t) {
    int sig = noted;
    if (sig == 0) return;
    noted = 0;
    char drain[64];
    while (wake[0] >= 0 && read(wake[0], drain, sizeof drain) > 0) {
    }
    log_msg(t, 6, "%s received: stopping", signal_name(sig));
    // As the `stop` command: the VRRP master resigns, the transmit rings
    // are sent, dumps closed, offloads put back and the log written out.
    process_exit(t, 0);
}

} // namespace trv
