// The event log: system log plus a ring of the most recent lines.
#pragma once

namespace trv {

struct Trv;
class Out;

constexpr int LOGRING_LINES = 40;
constexpr int LOGRING_WIDTH = 160;

struct LOGRING {
    char entries[LOGRING_LINES][LOGRING_WIDTH] = {};
    int windex = 0;
    char log_line[128] = {};
    bool use_syslog = true;
};

void log_msg(Trv &t, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void log_append(Trv &t); // caller holds global_lock
void log_show(const Trv &t, Out &out);

} // namespace trv
