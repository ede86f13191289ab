#include "trv/command/params.hpp"

#include "trv/command/command_state.hpp"
#include "trv/command/interpreter.hpp"
#include "trv/common/numbers.hpp"
#include "trv/common/out.hpp"
#include "trv/engine/maglev.hpp"
#include "trv/engine/session_types.hpp"
#include "trv/metrics/metrics.hpp"

#include <cstring>

namespace trv {

namespace {
struct ParamDef {
    const char *name;
    int32_t min, max, def;
};

// The order is that of `show parameters` and of the saved `set` lines.
constexpr ParamDef PARAM_DEFS[PARAM_COUNT] = {
    {"sendprobes", 0, 1, 0},
    {"dumprotation", 1, 1048576, 1024},
    {"arplookup", 5, 60, 10},
    {"arprefresh", 60, 3600, 300},
    {"arptimeout", 0, 86400, 0},
    {"hcportoffset", 1024, 65535, 30000},
    {"vrrppreempt", 0, 1, 0},
    {"vrrpmasterdown", 3, 10, 3},
    {"gratarpremind", 0, 120, 0},
    {"ipforwarding", 0, 1, 0},
    {"sessiontimeout", 10, 172800, 600},
    {"sessionscan", 1, 20, 10},
    {"sessionsync", 0, 1, 1},
    {"sessionsynciv", 10, 120, 10},
    {"sessiondlimit", 10, 1000, 10},
    {"bmduration", 10, 3600, 300},
    {"bmpsize", 20, 1514, 1514},
    {"bmwsize", 1, 100, 16},
    {"nattimeout", 10, 172800, 600},
    {"natscan", 1, 20, 10},
    {"natsync", 0, 1, 1},
    {"natsynciv", 10, 120, 10},
    {"natdlimit", 10, 100, 10},
    {"localdsr", 0, 1, 0},
    {"localvirt", 0, 1, 0},
    {"debugscope", 0, 2, 0},
    // The most sessions the table holds: at least one chunk, at most what
    // its reserved mapping takes.
    {"sessionmax", int32_t{ST_CHUNK}, ST_LARGEST_MAX, ST_DEFAULT_MAX},
    // The seed of the `maglev` method's hash: the same on every node that
    // must choose alike, so a fixed default rather than a random one.
    {"hashseed", 0, 2147483647, 0},
    // The threads that forward frames, the main thread among them: 1 is a
    // single data-path thread, as before there were more.
    {"workers", 1, 64, 1},
};
} // namespace

void param_manual(Out &out) {
    for (const ParamDef &d : PARAM_DEFS)
        out.print(".TP\n.BI \"set %s \" value\n%d to %d, default %d.\n", d.name, d.min, d.max,
                  d.def);
}

PARAMTABLE::PARAMTABLE() {
    for (int i = 0; i < PARAM_COUNT; ++i) {
        const ParamDef &d = PARAM_DEFS[i];
        rows[i].name = d.name;
        rows[i].min = d.min;
        rows[i].max = d.max;
        rows[i].def = d.def;
        rows[i].current.store(d.def, std::memory_order_relaxed);
    }
}

namespace {
// `set metrics <address>:<port>`, `set metrics off` (or default): where the
// metrics endpoint listens. The thread that serves it follows the setting
// when the main thread next publishes.
void metrics_set(CommandState &t, const char *value, Out &out) {
    METRICSCONF c;
    if (abbrev_match(value, "off") || abbrev_match(value, "default")) {
        t.metrics.conf = c;
        return;
    }
    if (!metrics_parse_address(value, c)) {
        cmd_fail(t, out, "metrics address %s invalid, give address:port or off\n", value);
        return;
    }
    t.metrics.conf = c;
}
} // namespace

void param_set(CommandState &t, int argc, char **argv, Out &out) {
    if (argc == 2) {
        block_word(t, "set", argv[1], out);
        return;
    }
    if (argc != 3) {
        cmd_fail(t, out, "argument error\n");
        return;
    }
    if (strcmp(argv[1], "metrics") == 0) {
        metrics_set(t, argv[2], out);
        return;
    }
    long value = read_long(argv[2]);
    PARAMETER *row = nullptr;
    for (auto &r : t.params.rows)
        if (strcmp(r.name, argv[1]) == 0) row = &r;
    if (!row) {
        cmd_fail(t, out, "parameter %s unknown\n", argv[1]);
        return;
    }
    if (abbrev_match(argv[2], "default")) {
        row->current.store(row->def, std::memory_order_relaxed);
    } else if (value < row->min || value > row->max) {
        // Every minimum is at least 0, so a negative number is out of range,
        // and a number too large for 32 bits is never cut down into the
        // range.
        cmd_fail(t, out, "value %ld out of bounds\n", value);
        return;
    } else {
        row->current.store(static_cast<int32_t>(value), std::memory_order_relaxed);
    }
    // The tables built from the seed follow it at once, never on a frame.
    if (row == &t.params.rows[P_HASHSEED]) maglev_update_all(t);
}

void param_show(const CommandState &t, Out &out) {
    out.put("            name        min        max    default    current\n");
    out.put("  -------------- ---------- ---------- ---------- ----------\n");
    for (const auto &r : t.params.rows)
        out.print("  %14s %10d %10d %10d %10d\n", r.name, r.min, r.max, r.def,
                  r.current.load(std::memory_order_relaxed));
}

} // namespace trv
