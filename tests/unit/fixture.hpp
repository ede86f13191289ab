// A fresh daemon for every test: a settable clock, an exit that throws, and
// instance files under a private temporary directory.
#pragma once

#include "trv/common/out.hpp"
#include "trv/process/trv.hpp"

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

namespace trv::test {

struct ExitCalled {
    int code;
};

class TestPlatform : public Platform {
  public:
    time_t clock = 1'700'000'000;
    time_t now() override { return clock; }
    [[noreturn]] void exit(int code) override { throw ExitCalled{code}; }
    int refuse_threads = 0; // thread creations still to refuse, as a system out of them would
    int thread_create(pthread_t *id, void *(*entry)(void *), void *arg) override {
        if (refuse_threads > 0) {
            --refuse_threads;
            return EAGAIN;
        }
        return Platform::thread_create(id, entry, arg);
    }
};

// A daemon with its commands registered and no syslog traffic.
class Daemon {
  public:
    Daemon();
    ~Daemon();
    Trv &t() { return *trv; }
    // Executes one line and returns what it printed, prompt included.
    std::string run(const std::string &line);
    // The same without the trailing prompt.
    std::string out(const std::string &line);
    std::string errtext() const { return trv->cmd_errtext; }
    const std::string &dir() const { return tmpdir; }
    // A network slot named `name` backed by a datagram socketpair: the real
    // receive and send code runs on it. Returns the slot; `peer` is the other
    // end, where a test writes frames in and reads what the daemon sent.
    int fake_interface(const char *name, int *peer = nullptr);

    TestPlatform platform;
    std::unique_ptr<Trv> trv;

  private:
    std::string tmpdir;
    std::vector<int> peers;
    std::vector<int> slot_fds; // the daemon's ends of the fake interfaces
};

} // namespace trv::test
