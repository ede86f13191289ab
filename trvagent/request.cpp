/*
 * Plays the balancer's part once. run_request sends a two-byte query and waits for a reply with
 * wait_readable until a deadline. It then receives the reply and prints the line that reply_text
 * makes of it. A timeout prints "*timeout*" and still exits with 0; only a failed send gives an
 * error status.
 */
#include "trvagent/request.hpp"
#include "trvagent/options.hpp"
#include "trvagent/protocol.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

namespace trvagent {

namespace {

// Waits for the socket to become readable; false when the time runs out.
bool wait_readable(int fd, int timeout_ms) {
    using clock = std::chrono::steady_clock;
    // A fixed deadline, rather than a fresh timeout on each poll, keeps interrupting signals from
    // stretching the wait, because each retry polls only for the time that is left.
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        // Once past the deadline, a poll with 0 checks once without blocking.
        if (left < 0) left = 0;
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return true; // the receive reports what went wrong
    }
}

} // namespace

int run_request(int fd, const sockaddr_in &peer, uint16_t target, int timeout_ms, FILE *out,
                FILE *err) {
    // The buffer is zeroed so that bytes beyond the query are defined; the same buffer then
    // receives the reply.
    uint8_t buffer[DATAGRAM_BUFFER_LEN] = {};
    put16(buffer, target);
    if (sendto(fd, buffer, QUERY_LEN, 0, reinterpret_cast<const sockaddr *>(&peer), sizeof peer) <
        0) {
        fprintf(err, "sendto: %s\n", strerror(errno));
        return EXIT_OSERR;
    }
    if (!wait_readable(fd, timeout_ms)) {
        fputs("*timeout*\n", out);
        return 0;
    }
    ssize_t len;
    // Only interruptions are retried. Any other failure leaves -1, which reply_text reports as an
    // invalid length.
    do len = recv(fd, buffer, sizeof buffer, 0);
    while (len < 0 && errno == EINTR);
    fputs(reply_text(buffer, len).c_str(), out);
    return 0;
}

} // namespace trvagent
