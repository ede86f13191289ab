#include "trv/common/out.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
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
    // Keep the buffer small for long listings: hand pieces to the file as
    // they are produced instead of holding a whole table in memory.
    if (buf_.size() >= 16384) flush();
}

void FdOut::flush() {
    size_t off = 0;
    while (fd_ >= 0 && off < buf_.size()) {
        ssize_t r = ::write(fd_, buf_.data() + off, buf_.size() - off);
        if (r > 0)
            off += static_cast<size_t>(r);
        else if (r < 0 && errno == EINTR)
            continue;
        else
            break; // a full disk: the rest is lost, as the file's end shows
    }
    buf_.clear();
}

void QueuedOut::release(Chunk &c) {
    c.len = 0;
    if (!spare_.data)
        spare_ = std::move(c);
    else
        c.data.reset();
}

void QueuedOut::write(const char *p, size_t n) {
    if (overflow_ != 0) {
        overflow_ += n;
        return;
    }
    bool started_chunk = false;
    while (n > 0) {
        if (chunks_.empty() || chunks_.back().len == CHUNK) {
            if (spare_.data)
                chunks_.push_back(std::move(spare_));
            else
                chunks_.push_back(Chunk{std::make_unique<char[]>(CHUNK), 0});
            started_chunk = true;
        }
        Chunk &c = chunks_.back();
        size_t take = std::min(n, CHUNK - c.len);
        memcpy(c.data.get() + c.len, p, take);
        c.len += take;
        queued_ += take;
        p += take;
        n -= take;
    }
    if (queued_ > limit_) {
        overflow_ = queued_;
        discard_queue();
        return;
    }
    // A long listing leaves while it is produced, a chunk at a time, when the
    // reader keeps up; a reader that does not costs one try per chunk.
    if (started_chunk && queued_ > CHUNK) pump();
}

bool QueuedOut::pump() {
    while (queued_ > 0) {
        Chunk &c = chunks_.front();
        ssize_t r = ::write(fd_, c.data.get() + head_, c.len - head_);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        if (r <= 0) {
            // No reader can ever take it (the descriptor is gone).
            discard_queue();
            return true;
        }
        head_ += static_cast<size_t>(r);
        queued_ -= static_cast<size_t>(r);
        if (head_ == c.len) {
            release(c);
            chunks_.pop_front();
            head_ = 0;
        }
    }
    return true;
}

void QueuedOut::discard_queue() {
    for (Chunk &c : chunks_) release(c);
    chunks_.clear();
    chunks_.shrink_to_fit();
    head_ = 0;
    queued_ = 0;
}

void QueuedOut::discard() {
    discard_queue();
    overflow_ = 0;
}

} // namespace trv
