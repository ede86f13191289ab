#include "capture.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace trvagent::test {

LoopbackSocket::LoopbackSocket() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof address;
    // The port in address is still zero from its initialiser, so bind lets the system pick a free
    // one, and getsockname writes that port back so tests can send to it. A failed socket call
    // stops at fd < 0 before bind is tried.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &len) != 0)
        throw std::runtime_error("cannot bind a loopback UDP socket");
}

LoopbackSocket::~LoopbackSocket() {
    close(fd);
}

ssize_t LoopbackSocket::receive(void *buf, size_t len, sockaddr_in *from, int timeout_ms) const {
    pollfd p{fd, POLLIN, 0};
    // A timeout (0) and a poll error (-1) both come back as -1, so callers cannot tell them apart.
    if (poll(&p, 1, timeout_ms) != 1) return -1;
    socklen_t from_len = sizeof(sockaddr_in);
    // The length is passed only when there is a from to fill.
    return recvfrom(fd, buf, len, 0, reinterpret_cast<sockaddr *>(from),
                    from ? &from_len : nullptr);
}

void LoopbackSocket::send_to(const sockaddr_in &to, const void *buf, size_t len) const {
    // A partial send counts as a failure, just like an error.
    if (sendto(fd, buf, len, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) !=
        static_cast<ssize_t>(len))
        throw std::runtime_error("cannot send on loopback");
}

} // namespace trvagent::test
