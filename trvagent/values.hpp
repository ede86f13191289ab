// Where the number in a reply comes from: the load average or a command.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace trvagent {

// Leading white space and a sign, then decimal digits up to the first
// non-digit; no digits read as 0. Past the 32-bit range the number saturates,
// so that a huge figure never wraps round to 0, which the balancer reads as
// "down".
int32_t read_decimal(const char *text);

// One load average to the figure on the wire: times 100, truncated, never 0
// so that a live agent in load mode is never taken for "down".
int32_t load_figure(double average);

class ValueSource {
  public:
    virtual ~ValueSource() = default;
    // The value for one reply. Returns 0, or the exit status when no value
    // can be had and the agent should stop.
    virtual int value(int32_t &out) = 0;
};

// Fills up to n samples and returns how many it delivered, as getloadavg does.
using LoadReader = std::function<int(double *, int)>;

class LoadSource : public ValueSource {
  public:
    // `debug` is null when debug output is off.
    LoadSource(int index, FILE *debug, LoadReader reader = system_load);
    int value(int32_t &out) override;
    static int system_load(double *samples, int n);

  private:
    int index_;
    FILE *debug_;
    LoadReader reader_;
};

// Runs the command through the shell for every query and reads the first line
// it prints.
class CommandSource : public ValueSource {
  public:
    CommandSource(std::string command, FILE *debug, FILE *err);
    int value(int32_t &out) override;

  private:
    std::string command_;
    FILE *debug_;
    FILE *err_;
};

} // namespace trvagent
