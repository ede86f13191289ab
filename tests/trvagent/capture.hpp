// A FILE * whose text a test reads back, and loopback UDP sockets.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <string>

namespace trvagent::test {

class Capture {
  public:
    Capture() : file_(open_memstream(&data_, &size_)) {}
    ~Capture() {
        fclose(file_);
        free(data_);
    }
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;
    FILE *file() { return file_; }
    std::string text() {
        fflush(file_);
        return std::string(data_, size_);
    }

  private:
    char *data_ = nullptr;
    size_t size_ = 0;
    FILE *file_;
};

// A UDP socket bound to 127.0.0.1 on a port the system picks.
struct LoopbackSocket {
    LoopbackSocket();
    ~LoopbackSocket();
    LoopbackSocket(const LoopbackSocket &) = delete;
    LoopbackSocket &operator=(const LoopbackSocket &) = delete;
    // Waits for one datagram; -1 when none came in time.
    ssize_t receive(void *buf, size_t len, sockaddr_in *from = nullptr,
                    int timeout_ms = 1000) const;
    void send_to(const sockaddr_in &to, const void *buf, size_t len) const;
    int fd = -1;
    sockaddr_in address{};
};

} // namespace trvagent::test
