// Output streams of commands: a control pipe, a file, or a string in tests.
#pragma once

#include <cstdarg>
#include <cstddef>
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

// Buffered writer over a descriptor. On a blocking descriptor (a file) it
// simply writes. On a non-blocking one (a control pipe) it never waits longer
// than `stall_ms` without progress: when nobody drains the pipe the pending
// output is dropped, and later output is dropped at once until the reader
// takes data again, so the main loop cannot hang on a forgotten pipe.
class FdOut : public Out {
  public:
    explicit FdOut(int fd = -1, int stall_ms = 1000) : fd_(fd), stall_ms_(stall_ms) {}
    ~FdOut() override;
    void write(const char *p, size_t n) override;
    void flush() override;
    int fd() const { return fd_; }
    void close_fd();
    bool stalled() const { return stalled_; }
    unsigned long long dropped() const { return dropped_; }

  private:
    int fd_;
    int stall_ms_;
    bool stalled_ = false;
    unsigned long long dropped_ = 0;
    std::string buf_;
};

} // namespace trv
