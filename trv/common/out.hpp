// Output streams of commands: a control pipe, a file, or a string in tests.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

namespace trv {

class Out {
  public:
    virtual ~Out() = default;
    virtual void write(const char *p, size_t n) = 0;
    virtual void flush() {}

    void put(std::string_view s) { write(s.data(), s.size()); }
    void print(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    void vprint(const char *fmt, va_list ap);
};

// Collects everything written; tests compare it with the expected lines.
class StrOut : public Out {
  public:
    void write(const char *p, size_t n) override { text.append(p, n); }
    void flush() override { ++flushes; }
    std::string text;
    int flushes = 0;
};

// Buffered writer over a blocking descriptor (a file): what it holds is
// written out whole at each flush and when it reaches 16 KiB.
class FdOut : public Out {
  public:
    explicit FdOut(int fd = -1) : fd_(fd) {}
    ~FdOut() override;
    void write(const char *p, size_t n) override;
    void flush() override;
    int fd() const { return fd_; }
    void close_fd();

  private:
    int fd_;
    std::string buf_;
};

// The answers of a control channel, over a non-blocking pipe. Nothing here
// ever waits: what the pipe does not take at once waits in a queue of its
// own and leaves, in order, as the reader makes room (the main loop watches
// the pipe and calls pump). The queue is a list of chunks, each given back as
// it drains, so a channel whose client reads holds at most one spare chunk.
// A queue that passes `limit` belongs to a client that stopped reading: it is
// dropped, and so is everything written after it, each byte counted in
// overflow(), until the owner ends the session with discard().
class QueuedOut : public Out {
  public:
    static constexpr size_t CHUNK = 64 * 1024;
    static constexpr size_t LIMIT = size_t(64) << 20;

    explicit QueuedOut(int fd, size_t limit = LIMIT) : fd_(fd), limit_(limit) {}
    void write(const char *p, size_t n) override;
    void flush() override { pump(); }
    // Hands the pipe what it takes now; true when nothing is left queued.
    bool pump();
    size_t queued() const { return queued_; }
    size_t limit() const { return limit_; }
    // The bytes dropped since the queue passed its limit (0: it has not).
    unsigned long long overflow() const { return overflow_; }
    // Drops what is queued, for a client that will never read it, and ends
    // an overflow: later answers are queued again.
    void discard();
    int fd() const { return fd_; }

  private:
    struct Chunk {
        std::unique_ptr<char[]> data;
        size_t len = 0;
    };
    void release(Chunk &c);
    void discard_queue();

    int fd_;
    size_t limit_;
    std::deque<Chunk> chunks_;
    size_t head_ = 0; // what the pipe took of the first chunk
    size_t queued_ = 0;
    unsigned long long overflow_ = 0;
    Chunk spare_;
};

} // namespace trv
