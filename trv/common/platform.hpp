// What tests replace: the wall clock and the way the process ends.
#pragma once

#include <ctime>

namespace trv {

class Platform {
  public:
    virtual ~Platform() = default;
    virtual time_t now() = 0;
    [[noreturn]] virtual void exit(int code) = 0;
};

class SystemPlatform : public Platform {
  public:
    time_t now() override;
    [[noreturn]] void exit(int code) override;
};

} // namespace trv
