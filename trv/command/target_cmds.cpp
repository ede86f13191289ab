// `target <n> ...`: the configuration fields of a target (a real server).
#include "trv/command/command_state.hpp"
#include "trv/command/interpreter.hpp"
#include "trv/command/item_cmds.hpp"
#include "trv/common/numbers.hpp"
#include "trv/common/out.hpp"
#include "trv/config/parse.hpp"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace trv {

namespace {

using Sub = void (*)(CommandState &t, TARGET &g, const char *v, Out &out);

// Passed directly as a format string; it holds no % sign.
constexpr const char *SYNTAX = "syntax error in target subcommand\n";

void sub_ipaddr(CommandState &t, TARGET &g, const char *v, Out &out) {
    if (!parse_ip4(v, g.ipaddr)) cmd_fail(t, out, "invalid ip4-address %s\n", v);
}

void sub_port(CommandState &t, TARGET &g, const char *v, Out &out) {
    // 0 is accepted, and the port is stored in network byte order.
    long p = read_long(v);
    if (p < 0 || p > 65535)
        cmd_fail(t, out, "invalid port %s\n", v);
    else
        g.port = htons(static_cast<uint16_t>(p));
}

void sub_protocol(CommandState &t, TARGET &g, const char *v, Out &out) {
    item_protocol(t, v, g.protocol, out);
}

// "<n>,<n>[,<n>]": false when fewer numbers than needed are given.
bool numbers(const char *v, size_t need, long *n) {
    // Only the first need entries are read, and any extra entries are ignored: "5,10,99" with need
    // 2 gives 5 and 10.
    auto list = split_list(v);
    if (list.size() < need) return false;
    for (size_t i = 0; i < need; ++i) n[i] = read_long(list[i].c_str());
    return true;
}

// The record's number, for the state other modules keep of it.
int number_of(const CommandState &t, const TARGET &g) {
    // Pointer difference within cfg.targets, so g must be an element of that array. Since
    // cmd_target indexes from 1, the result lies between 1 and MAX_TARGETS, the same index used in
    // t.checks.
    return static_cast<int>(&g - &t.cfg.targets[0]);
}

void sub_ping(CommandState &t, TARGET &g, const char *v, Out &out) {
    if (abbrev_match(v, "off")) {
        // off zeroes only the interval; ping_timeout keeps its old value.
        g.ping_interval = 0;
        return;
    }
    long n[2];
    if (!numbers(v, 2, n)) {
        cmd_fail(t, out, SYNTAX);
        return;
    }
    // Kept as 32-bit numbers: a larger one would be saved as another.
    if (n[0] < INT32_MIN || n[0] > INT32_MAX || n[1] < INT32_MIN || n[1] > INT32_MAX) {
        cmd_fail(t, out, "ping value out of range\n");
        return;
    }
    // The second number, stored as the timeout, must exceed the first: "5,10" is accepted, while
    // "10,10" and "10,5" fail.
    if (n[1] <= n[0]) {
        cmd_fail(t, out, "ping timeout too small\n");
        return;
    }
    g.ping_interval = static_cast<int32_t>(n[0]);
    g.ping_timeout = static_cast<int32_t>(n[1]);
    // With the new values stored, the ping state kept in t.checks for this target is reset:
    // next_due goes to 0 and the sequence number to 1.
    TARGETHEALTH &h = t.checks[number_of(t, g)];
    h.ping.next_due = 0;
    h.ping_seq = 1;
}

// port,interval,timeout of the agent and TCP-open checks; false after an error.
bool port_check(CommandState &t, const char *v, long *n, const char *too_small, Out &out) {
    if (!numbers(v, 3, n)) {
        cmd_fail(t, out, SYNTAX);
        return false;
    }
    // The rules are tried in order and only the first one broken is reported. For example,
    // "80,10,5" passes the ranges and fails on the timeout with too_small.
    if (n[0] < 1 || n[0] > 65535) {
        cmd_fail(t, out, "port out of range\n");
    } else if (n[1] < 1 || n[1] > 86400) {
        cmd_fail(t, out, "interval out of range\n");
    } else if (n[2] < 1 || n[2] > 86400) {
        cmd_fail(t, out, "timeout out of range\n");
    } else if (n[2] <= n[1]) {
        cmd_fail(t, out, "%s", too_small);
    } else {
        return true;
    }
    return false;
}

void sub_agent(CommandState &t, TARGET &g, const char *v, Out &out) {
    long n[3];
    if (abbrev_match(v, "off")) {
        // off zeroes only the interval; the port and timeout stay as they were.
        g.agent_interval = 0;
    } else if (port_check(t, v, n, "agent timeout too small\n", out)) {
        // The fields are written only after port_check passes, so a rejected value leaves the old
        // settings in place.
        g.agent_timeout = static_cast<int32_t>(n[2]);
        g.agent_port = static_cast<int32_t>(n[0]);
        g.agent_interval = static_cast<int32_t>(n[1]);
        t.checks[number_of(t, g)].agent.next_due = 0;
    }
}

void sub_tcpopen(CommandState &t, TARGET &g, const char *v, Out &out) {
    long n[3];
    if (abbrev_match(v, "off")) {
        g.tcpopen_interval = 0;
    } else if (port_check(t, v, n, "tcpopen timeout too small\n", out)) {
        g.tcpopen_timeout = static_cast<int32_t>(n[2]);
        g.tcpopen_port = static_cast<int32_t>(n[0]);
        g.tcpopen_interval = static_cast<int32_t>(n[1]);
        t.checks[number_of(t, g)].tcpopen.next_due = 0;
    }
}

void clear_script(CommandState &t, TARGET &g) {
    // Empties the command and both times, and also resets last_ok in the target's script state in
    // t.checks.
    g.script[0] = '\0';
    g.script_interval = g.script_timeout = 0;
    t.checks[number_of(t, g)].script.last_ok = 0;
}

void sub_script(CommandState &t, TARGET &g, const char *v, Out &out) {
    // An over-long value is refused before anything changes, so the old script stays.
    if (strlen(v) > 150) {
        cmd_fail(t, out, "script specification exceeds maxlen\n");
        return;
    }
    if (abbrev_match(v, "none") || abbrev_match(v, "off")) {
        clear_script(t, g);
        return;
    }
    // "<command>",<interval>,<timeout>: the tokenizer keeps the quotes.
    const char *close = v[0] == '"' ? strchr(v + 1, '"') : nullptr;
    // The command must be quoted and non-empty, with a comma right after the closing quote:
    // "\"/bin/check\",10,20" gives the command /bin/check, interval 10 and timeout 20.
    if (!close || close == v + 1 || close[1] != ',') {
        clear_script(t, g);
        cmd_fail(t, out, "syntax error in script specification\n");
        return;
    }
    long n[2];
    if (!numbers(close + 2, 2, n)) {
        clear_script(t, g);
        cmd_fail(t, out, "syntax error in script specification\n");
        return;
    }
    if (n[0] < 1 || n[0] > INT32_MAX) {
        clear_script(t, g);
        cmd_fail(t, out, "invalid script interval\n");
        return;
    }
    // The timeout needs no lower bound of its own, because the next check requires it to exceed an
    // interval of at least 1, which makes it at least 2.
    if (n[1] > INT32_MAX) {
        cmd_fail(t, out, "invalid script timeout\n");
        return;
    }
    if (n[1] <= n[0]) {
        cmd_fail(t, out, "script timeout too small\n");
        return;
    }
    // The text between the quotes, without the quotes themselves.
    std::string command(v + 1, static_cast<size_t>(close - v - 1));
    copy_text(g.script, command.c_str());
    g.script_interval = static_cast<int32_t>(n[0]);
    g.script_timeout = static_cast<int32_t>(n[1]);
    t.checks[number_of(t, g)].script.last_ok = 0;
}

// `default` (0) or a number within [0, max] is stored; anything else is the
// error and leaves the field as it was.
template <class Field>
void set_limited(CommandState &t, Field &field, const char *v, long max, const char *error,
                 Out &out) {
    // default is tested first and maps to 0. Any other text goes through read_long and must land
    // in [0, max], for example 0 to 254 for trackval.
    long n = abbrev_match(v, "default") ? 0 : read_long(v);
    if (n >= 0 && n <= max)
        field = static_cast<Field>(n);
    else
        cmd_fail(t, out, "%s", error);
}

void sub_maxagent(CommandState &t, TARGET &g, const char *v, Out &out) {
    set_limited(t, g.maxagent, v, 1000000, "invalid maxagent value\n", out);
}

void sub_maxsessions(CommandState &t, TARGET &g, const char *v, Out &out) {
    set_limited(t, g.maxsessions, v, 1000000, "invalid maxsessions value\n", out);
}

void sub_trackval(CommandState &t, TARGET &g, const char *v, Out &out) {
    set_limited(t, g.trackval, v, 254, "invalid trackval\n", out);
}

void sub_weight(CommandState &t, TARGET &g, const char *v, Out &out) {
    long n = read_long(v);
    // Unlike the limited fields, weight has no default word, and 0 is refused: only 1 to 100 is
    // stored.
    if (n < 1 || n > 100)
        cmd_fail(t, out, "invalid weight\n");
    else
        g.weight = static_cast<int32_t>(n);
}

void sub_offset(CommandState &t, TARGET &g, const char *v, Out &out) {
    long n = read_long(v);
    // Accepts 0 up to INT32_MAX, so the value fits the 32-bit field. aoffset and offset both lead
    // here.
    if (n < 0 || n > INT32_MAX)
        cmd_fail(t, out, "invalid offset\n");
    else
        g.offset = static_cast<int32_t>(n);
}

void sub_scale(CommandState &t, TARGET &g, const char *v, Out &out) {
    char *end = nullptr;
    double d = strtod(v, &end);
    // end == v rejects text with no number in front. !(d >= 0.0) rejects both negative values and
    // NaN. Text after the number is not checked, so "1.5x" stores 1.5.
    if (end == v || !(d >= 0.0))
        cmd_fail(t, out, "invalid floating point\n");
    else
        g.scale = d;
}

void sub_alert(CommandState &t, TARGET &g, const char *v, Out &out) {
    item_text(t, g.alert, v, out);
}

void sub_upalert(CommandState &t, TARGET &g, const char *v, Out &out) {
    item_text(t, g.upalert, v, out);
}

void sub_name(CommandState &t, TARGET &g, const char *v, Out &out) {
    item_text(t, g.name, v, out);
}

bool switch_value(const char *v, int32_t &flag) {
    static constexpr const char *WORDS[] = {"enable", "on", "disable", "off"};
    for (int i = 0; i < 4; ++i)
        if (abbrev_match(v, WORDS[i])) {
            // The first two words switch the flag on and the last two switch it off; when no word
            // matches, the flag is left unchanged and false is returned.
            flag = i < 2;
            return true;
        }
    return false;
}

void sub_dsr(CommandState &t, TARGET &g, const char *v, Out &out) {
    if (!switch_value(v, g.dsr)) cmd_fail(t, out, SYNTAX);
}

void sub_loopback(CommandState &t, TARGET &g, const char *v, Out &out) {
    if (!switch_value(v, g.loopback)) cmd_fail(t, out, SYNTAX);
}

void sub_ipip(CommandState &t, TARGET &g, const char *v, Out &out) {
    if (!switch_value(v, g.ipip)) cmd_fail(t, out, SYNTAX);
}

struct Subcommand {
    const char *word;
    Sub fn;
};

// Tried in this order: the order decides what an abbreviation means.
constexpr Subcommand TARGET_SUBS[] = {
    {"ipaddr", sub_ipaddr},     {"port", sub_port},         {"protocol", sub_protocol},
    {"ping", sub_ping},         {"agent", sub_agent},       {"tcpopen", sub_tcpopen},
    {"script", sub_script},     {"maxagent", sub_maxagent}, {"maxsessions", sub_maxsessions},
    {"trackval", sub_trackval}, {"weight", sub_weight},     {"aoffset", sub_offset},
    {"offset", sub_offset},     {"ascale", sub_scale},      {"scale", sub_scale},
    {"alert", sub_alert},       {"upalert", sub_upalert},   {"name", sub_name},
    {"dsr", sub_dsr},           {"loopback", sub_loopback}, {"ipip", sub_ipip},
};

} // namespace

void cmd_target(CommandState &t, int argc, char **argv, Out &out) {
    long n = read_long(argv[1]);
    if (n < 1 || n > MAX_TARGETS) {
        cmd_fail(t, out, "target index out of range\n");
        return;
    }
    TARGET &g = t.cfg.targets[n];
    // A registered target refuses every change, including the braces form.
    if (g.registered) {
        cmd_fail(t, out, "cannot change registered target, unregister first\n");
        return;
    }
    if (argc == 3) {
        item_braces(t, argv, out);
        return;
    }
    // The first entry that argv[2] abbreviates is used, so "p" gives port ahead of protocol and
    // ping, and "a" gives agent ahead of aoffset and alert.
    for (const auto &sub : TARGET_SUBS)
        if (abbrev_match(argv[2], sub.word)) {
            sub.fn(t, g, argv[3], out);
            return;
        }
    cmd_fail(t, out, "unknown target subcommand %s\n", argv[2]);
}

} // namespace trv
