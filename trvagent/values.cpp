#include "trvagent/values.hpp"
#include "trvagent/options.hpp"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <utility>
#if __has_include(<sys/loadavg.h>)
#include <sys/loadavg.h> // getloadavg on Solaris; Linux has it in <cstdlib>
#endif

namespace trvagent {

int32_t read_decimal(const char *text) {
    const char *p = text;
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    int64_t n = 0;
    const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
    for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
        n = n * 10 + (*p - '0');
        if (n >= limit) {
            n = limit;
            while (isdigit(static_cast<unsigned char>(p[1]))) ++p;
        }
    }
    return static_cast<int32_t>(negative ? -n : n);
}

int32_t load_figure(double average) {
    // A C library that reads the averages from their two-decimal text form
    // gets 0.29 as a double just below 0.29: without a little headroom it
    // would come out as 28. Exact binary figures are not moved by it.
    constexpr double DECIMAL_HEADROOM = 1e-6;
    if (!(average > 0)) return 1; // also catches NaN
    double scaled = average * 100.0 + DECIMAL_HEADROOM;
    if (scaled >= static_cast<double>(INT32_MAX)) return INT32_MAX;
    auto figure = static_cast<int32_t>(scaled);
    return figure == 0 ? 1 : figure;
}

LoadSource::LoadSource(int index, FILE *debug, LoadReader reader)
    : index_(index), debug_(debug), reader_(std::move(reader)) {}

int LoadSource::system_load(double *samples, int n) {
    return getloadavg(samples, n);
}

int LoadSource::value(int32_t &out) {
    static const int MINUTES[3] = {1, 5, 15};
    double samples[3] = {0, 0, 0};
    if (reader_(samples, 3) < 3) samples[0] = samples[1] = samples[2] = 0;
    double average = samples[index_];
    if (debug_) fprintf(debug_, "%d-minute system-load: %f\n", MINUTES[index_], average);
    out = load_figure(average);
    return 0;
}

CommandSource::CommandSource(std::string command, FILE *debug, FILE *err)
    : command_(std::move(command)), debug_(debug), err_(err) {}

int CommandSource::value(int32_t &out) {
    if (debug_) fprintf(debug_, "executing script or command [%s]\n", command_.c_str());
    FILE *pipe = popen(command_.c_str(), "r");
    if (!pipe) {
        fprintf(err_, "error popen()\n");
        return EXIT_OSERR;
    }
    char line[64];
    bool got_line = fgets(line, sizeof line, pipe) != nullptr;
    pclose(pipe);
    if (!got_line) {
        fprintf(err_, "error fgets()\n");
        return EXIT_OSERR;
    }
    out = read_decimal(line);
    return 0;
}

} // namespace trvagent
