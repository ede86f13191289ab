// What tests replace: the wall clock, the way the process ends and the
// creation of threads.
#pragma once

#include <ctime>
#include <pthread.h>

namespace trv {

class Platform {
  public:
    virtual ~Platform() = default;
    virtual time_t now() = 0;
    [[noreturn]] virtual void exit(int code) = 0;
    // pthread_create with default attributes: 0, or the error.
    virtual int thread_create(pthread_t *id, void *(*entry)(void *), void *arg);
};

class SystemPlatform : public Platform {
  public:
    time_t now() override;
    [[noreturn]] void exit(int code) override;
};

} // namespace trv
