// `server <n> ...`: the configuration fields of a virtual server.
#include "trv/command/command_state.hpp"
#include "trv/command/interpreter.hpp"
#include "trv/command/item_cmds.hpp"
#include "trv/common/numbers.hpp"
#include "trv/common/out.hpp"
#include "trv/config/parse.hpp"

#include <arpa/inet.h>
#include <cstring>

namespace trv {

namespace {

using Sub = void (*)(CommandState &t, SERVER &s, const char *v, Out &out);

void sub_ipaddr(CommandState &t, SERVER &s, const char *v, Out &out) {
    // Both ports are cleared along with the address, so a server balancing links keeps no port.
    if (strcmp(v, "any") == 0) { // link load balancing: never abbreviated
        memset(s.ipaddr.b, 0xff, 4);
        s.port = s.port2 = 0;
    } else if (!parse_ip4(v, s.ipaddr)) {
        cmd_fail(t, out, "invalid ip4-address %s\n", v);
    }
}

// v holds one port or a pair, and a missing entry counts as 0. A lone second port moves to the
// first place, and a second port equal to the first is stored as 0. So "0,8080" gives 8080 and 0,
// "80,80" gives 80 and 0, and "80,90" gives 80 and 90, all in network byte order.
void sub_port(CommandState &t, SERVER &s, const char *v, Out &out) {
    auto list = split_list(v);
    long p1 = list.size() > 0 ? read_long(list[0].c_str()) : 0;
    long p2 = list.size() > 1 ? read_long(list[1].c_str()) : 0;
    if (p1 < 0 || p1 > 65535 || p2 < 0 || p2 > 65535) {
        cmd_fail(t, out, "invalid port specification\n");
        return;
    }
    if (p1 == 0 && p2 != 0) {
        p1 = p2;
        p2 = 0;
    }
    s.port = htons(static_cast<uint16_t>(p1));
    s.port2 = p2 == p1 ? 0 : htons(static_cast<uint16_t>(p2));
    // While the address is any, both ports are cleared, whatever was given.
    if (s.ipaddr.is_any()) s.port = s.port2 = 0;
}

// Tries the keywords in order; the first one the value abbreviates wins.
int keyword(const char *v, std::initializer_list<const char *> words) {
    // Returns the position of the matching word in the list, or -1 when none matches.
    int i = 0;
    for (const char *w : words) {
        if (abbrev_match(v, w)) return i;
        ++i;
    }
    return -1;
}

void sub_portrel(CommandState &t, SERVER &s, const char *v, Out &out) {
    // Positions 0 and 1 are the words for off and 2 and 3 the words for on, so k >= 2 is the flag.
    int k = keyword(v, {"no", "off", "yes", "on"});
    if (k < 0)
        cmd_fail(t, out, "unknown port relevance %s\n", v);
    else
        s.portrel = k >= 2;
}

void sub_failover(CommandState &t, SERVER &s, const char *v, Out &out) {
    // The position itself is stored: normal gives 0 and backup gives 1.
    int k = keyword(v, {"normal", "backup"});
    if (k < 0)
        cmd_fail(t, out, "unknown failover mode %s\n", v);
    else
        s.failover = k;
}

void sub_method(CommandState &t, SERVER &s, const char *v, Out &out) {
    // `maglev` comes last, so that no shorter word changes its meaning.
    static constexpr int CODES[] = {METHOD_RR,    METHOD_RR,       METHOD_HASH,    METHOD_RANDOM,
                                    METHOD_AGENT, METHOD_RNDAGENT, METHOD_SESSION, METHOD_BW,
                                    METHOD_BWIN,  METHOD_BWOUT,    METHOD_MAGLEV};
    // CODES follows this list by position, and both rr and default give METHOD_RR. Because the
    // first match wins, "b" means bw, not bwin or bwout.
    int k = keyword(v, {"rr", "default", "hash", "random", "agent", "rndagent", "session", "bw",
                        "bwin", "bwout", "maglev"});
    if (k < 0)
        cmd_fail(t, out, "unknown load balancing method %s\n", v);
    else
        s.method = CODES[k];
}

void sub_protocol(CommandState &t, SERVER &s, const char *v, Out &out) {
    if (!item_protocol(t, v, s.protocol, out)) return;
}

void sub_stimeout(CommandState &t, SERVER &s, const char *v, Out &out) {
    long n = read_long(v);
    // A result of 0 counts only when v starts with the digit 0, and it stores 0 just as default
    // does. Otherwise the range is 10 to 172800: "5" fails and "600" is stored.
    if (abbrev_match(v, "default") || (n == 0 && v[0] == '0'))
        s.stimeout = 0;
    else if (n >= 10 && n <= 172800)
        s.stimeout = static_cast<int32_t>(n);
    else
        cmd_fail(t, out, "stimeout value invalid or out of range: [%s]\n", v);
}

void fill_list(CommandState &t, int32_t (&list)[MAX_SERVER_TARGETS], int32_t &count, const char *v,
               Out &out, const char *invalid, const char *too_many) {
    // count is reset first, so the list replaces the old one. After an error, count still covers
    // the entries stored before it.
    count = 0;
    if (abbrev_match(v, "none")) return;
    for (const std::string &e : split_list(v)) {
        // The check comes before each entry is read, so a list one longer than MAX_SERVER_TARGETS
        // fails at its extra entry.
        if (count == MAX_SERVER_TARGETS) {
            cmd_fail(t, out, "%s", too_many);
            return;
        }
        long n = read_long(e.c_str());
        if (n < 1 || n > MAX_TARGETS) {
            // invalid is used as the format with the entry as its argument, so it carries one %s.
            cmd_fail(t, out, invalid, e.c_str());
            return;
        }
        list[count++] = static_cast<int32_t>(n);
    }
}

void sub_targets(CommandState &t, SERVER &s, const char *v, Out &out) {
    fill_list(t, s.targets, s.ntargets, v, out, "invalid target spec %s\n",
              "too many targets for this server\n");
}

void sub_backups(CommandState &t, SERVER &s, const char *v, Out &out) {
    fill_list(t, s.backups, s.nbackups, v, out, "invalid backup target spec %s\n",
              "too many backup targets for this server\n");
}

void sub_name(CommandState &t, SERVER &s, const char *v, Out &out) {
    item_text(t, s.name, v, out);
}
void sub_plugin(CommandState &t, SERVER &s, const char *v, Out &out) {
    item_text(t, s.plugin, v, out);
}

struct Subcommand {
    const char *word;
    Sub fn;
};

// Tried in this order: the order decides what an abbreviation means.
constexpr Subcommand SERVER_SUBS[] = {
    {"ipaddr", sub_ipaddr},     {"port", sub_port},         {"ports", sub_port},
    {"portrel", sub_portrel},   {"failover", sub_failover}, {"method", sub_method},
    {"protocol", sub_protocol}, {"stimeout", sub_stimeout}, {"target", sub_targets},
    {"targets", sub_targets},   {"backup", sub_backups},    {"backups", sub_backups},
    {"name", sub_name},         {"plugin", sub_plugin},
};

} // namespace

void cmd_server(CommandState &t, int argc, char **argv, Out &out) {
    long n = read_long(argv[1]);
    if (n < 1 || n > MAX_SERVERS) {
        cmd_fail(t, out, "server index out of range\n");
        return;
    }
    SERVER &s = t.cfg.servers[n];
    // Unlike network, a registered server refuses even the braces form (argc 3): it must be
    // unregistered first.
    if (s.registered) {
        cmd_fail(t, out, "cannot change registered server, unregister first\n");
        return;
    }
    if (argc == 3) {
        item_braces(t, argv, out);
        return;
    }
    for (const auto &sub : SERVER_SUBS)
        if (abbrev_match(argv[2], sub.word)) {
            // argv[3] is the value, handed to the handler as v.
            sub.fn(t, s, argv[3], out);
            return;
        }
    cmd_fail(t, out, "unknown server subcommand %s\n", argv[2]);
}

} // namespace trv
