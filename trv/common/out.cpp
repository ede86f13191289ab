#include "trv/common/out.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <poll.h>
#include <unistd.h>

namespace trv {

void Out::vprint(const char *fmt, va_list ap) {
    char small[1024];
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(small, sizeof small, fmt, ap);
    if (n < 0) {
        va_end(again);
        return;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        write(small, static_cast<size_t>(n));
    } else {
        std::string big(static_cast<size_t>(n) + 1, '\0');
        vsnprintf(big.data(), big.size(), fmt, again);
        write(big.data(), static_cast<size_t>(n));
    }
    va_end(again);
}

void Out::print(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprint(fmt, ap);
    va_end(ap);
}

FdOut::~FdOut() {
    close_fd();
}

void FdOut::close_fd() {
    if (fd_ >= 0) {
        flush();
        ::close(fd_);
        fd_ = -1;
    }
}

void FdOut::write(const char *p, size_t n) {
    buf_.append(p, n);
    // Keep the buffer small for long listings: hand pieces to the pipe as
    // they are produced instead of holding a whole table in memory.
    if (buf_.size() >= 16384) flush();
}

void FdOut::flush() {
    using clock = std::chrono::steady_clock;
    size_t off = 0;
    auto deadline = clock::now() + std::chrono::milliseconds(stall_ms_);
    while (fd_ >= 0 && off < buf_.size()) {
        ssize_t r = ::write(fd_, buf_.data() + off, buf_.size() - off);
        if (r > 0) {
            off += static_cast<size_t>(r);
            stalled_ = false;
            deadline = clock::now() + std::chrono::milliseconds(stall_ms_);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !stalled_) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
            if (left.count() > 0) {
                pollfd p{fd_, POLLOUT, 0};
                int pr = ::poll(&p, 1, static_cast<int>(left.count()));
                if (pr > 0 || (pr < 0 && errno == EINTR)) continue;
            }
            stalled_ = true;
        }
        break;
    }
    dropped_ += buf_.size() - off;
    buf_.clear();
}

} // namespace trv
