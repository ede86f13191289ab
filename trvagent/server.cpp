/*
 * Runs the server loop. serve calls serve_one without end, and each call receives one datagram,
 * asks the value source for a number and sends the six-byte reply to the sender's address. Queries
 * are handled strictly one at a time, so a slow command delays every later query. Only a failing
 * value source ends the loop.
 */
#include "trvagent/server.hpp"
#include "trvagent/protocol.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace trvagent {

int serve_one(int fd, ValueSource &source, FILE *debug) {
    // recvfrom cuts longer datagrams at 64 bytes, and build_reply reads at most the first two.
    uint8_t query[DATAGRAM_BUFFER_LEN] = {};
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t len =
        recvfrom(fd, query, sizeof query, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
    if (len < 0) return 0; // no sender to answer
    if (debug) {
        char address[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
        fprintf(debug, "packet from %s:%d (%d bytes) target %d\n", address, ntohs(from.sin_port),
                static_cast<int>(len), query_target(query, static_cast<size_t>(len)));
    }
    int32_t value = 0;
    // The value is fetched after each query arrives, so every reply carries a fresh figure. A
    // non-zero status stops the whole server without a reply.
    if (int status = source.value(value)) return status;
    if (debug) fprintf(debug, "about to return %d\n", value);
    uint8_t reply[REPLY_LEN];
    // len is not negative here, so the cast to size_t keeps its value.
    build_reply(query, static_cast<size_t>(len), value, reply);
    // A lost reply is the balancer's time-out to notice, not ours.
    sendto(fd, reply, sizeof reply, 0, reinterpret_cast<const sockaddr *>(&from), from_len);
    return 0;
}

int serve(int fd, ValueSource &source, FILE *debug) {
    for (;;)
        if (int status = serve_one(fd, source, debug)) return status;
}

} // namespace trvagent
