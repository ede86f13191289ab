/*
 * Turns Linux sources into what Platform expects. parse_proc_stat finds the "cpu0 " line and
 * scales its tick counts by the clock-tick rate into ten-millionths of a second.
 * posix_processor_times reads the live /proc/stat and passes sysconf(_SC_CLK_TCK) to the parser.
 * The other two functions give the locale's date and time, and the directory of /proc/self/exe.
 */
#include "vantorel/posix/platform.hpp"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <unistd.h>

namespace vantorel {

bool parse_proc_stat(std::string_view text, long hz, ProcessorTimes &out) {
    constexpr std::string_view label = "cpu0 ";
    size_t at = 0;
    // Each pass checks whether the line at `at` starts with the label; if not, it jumps past the
    // next newline, and a last line without one ends the search.
    while (at < text.size() && text.compare(at, label.size(), label) != 0) {
        at = text.find('\n', at);
        if (at == std::string_view::npos) return false;
        ++at;
    }
    if (at >= text.size() || hz <= 0) return false;
    // On a last line with no newline, find gives npos, so the length is huge and substr simply
    // stops at the end of the text.
    std::string line(text.substr(at + label.size(), text.find('\n', at) - at - label.size()));
    // user nice system idle iowait irq softirq: the first four must be there
    unsigned long long f[7] = {};
    const char *p = line.c_str();
    int fields = 0;
    for (; fields < 7; ++fields) {
        char *end;
        // strtoull skips leading blanks, and end == p means no digits were left; "10 2 30 400"
        // stops with fields 4, and f[4] to f[6] stay zero.
        f[fields] = std::strtoull(p, &end, 10);
        if (end == p) break;
        p = end;
    }
    if (fields < 4) return false;
    auto units = [hz](unsigned long long ticks) {
        // With hz 100, 250 ticks give 250 * 10000000 / 100 = 25000000 units, which is 2.5 seconds.
        return static_cast<int64_t>(ticks * 10000000ULL / static_cast<unsigned long long>(hz));
    };
    out.user = units(f[0] + f[1]);
    out.idle = units(f[3] + f[4]);
    out.kernel = units(f[2] + f[5] + f[6]) + out.idle;
    return true;
}

bool posix_processor_times(ProcessorTimes &out) {
    std::ifstream in("/proc/stat");
    std::string text(16384, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Only the bytes actually read are kept; an unreadable file leaves the text empty, and the
    // parser then returns false.
    text.resize(static_cast<size_t>(in.gcount()));
    return parse_proc_stat(text, sysconf(_SC_CLK_TCK), out);
}

std::string posix_local_time_text() {
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char text[128];
    // Uses the LC_TIME locale that main sets; strftime returns 0 when the text does not fit, so
    // the result is then empty.
    size_t n = strftime(text, sizeof text, "%x %X", &local);
    return std::string(text, n);
}

std::filesystem::path posix_executable_directory() {
    // read_symlink throws on failure, and the Linux main step catches that.
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

} // namespace vantorel
