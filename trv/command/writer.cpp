#include "trv/command/writer.hpp"

#include "trv/command/command_state.hpp"
#include "trv/command/interpreter.hpp"
#include "trv/command/tokenizer.hpp"
#include "trv/common/numbers.hpp"
#include "trv/common/out.hpp"
#include "trv/common/process_exit.hpp"
#include "trv/config/parse.hpp"
#include "trv/config/records.hpp"
#include "trv/engine/arphash.hpp"
#include "trv/engine/nat.hpp"
#include "trv/metrics/metrics.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iterator>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace trv {

namespace {

// A text value as the tokenizer reads it back: names bare unless they need
// the quotes (white space), commands and remarks in quotes unless the quotes
// would change them (a value with a double quote in it). The commands refuse
// a value that has neither form, so only a record changed behind the
// interpreter's back can hold one; its line is left out rather than written
// as something that loads as another value.
std::optional<std::string> name_text(const char *v) {
    return token_text(v, false);
}
std::optional<std::string> command_text(const char *v) {
    return token_text(v, true);
}

// One writer per conf_write. Every line begins with word(): the first word
// of the line in the prefix field, or "" for a line inside a block, which
// leaves the field blank.
struct Writer {
    CommandState &t;
    Out &out;
    bool show;

    void word(const char *w) { out.print(show ? "  %-10s" : "%-10s", w); }

    // A line inside a block.
    void line(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        word("");
        va_list ap;
        va_start(ap, fmt);
        out.vprint(fmt, ap);
        va_end(ap);
    }

    void addr(const char *key, const IP4ADDR &a) { line("%s %s\n", key, ip4_text(a).c_str()); }

    void text_line(const char *key, const std::optional<std::string> &text) {
        if (text) line("%s %s\n", key, text->c_str());
    }
    void name_value(const char *key, const char *v) { text_line(key, name_text(v)); }
    void quoted(const char *key, const char *v) { text_line(key, command_text(v)); }

    // A line outside a block with one text value.
    void top_line(const char *item, const std::optional<std::string> &text) {
        if (!text) return;
        word(item);
        out.print("%s\n", text->c_str());
    }

    void open_block(const char *item, int n) {
        word(item);
        out.print("%d {\n", n);
    }
    void open_block(const char *item) {
        word(item);
        out.put("{\n");
    }
    void close_block() {
        word("}");
        out.put("\n");
    }
};

// The shortest text that reads back to the same double: "%lg" alone would
// save a scale of 1.0000001 as 1, which then disappears on the next save.
std::string scale_text(double d) {
    char buf[40];
    for (int precision = 6; precision <= 17; ++precision) {
        snprintf(buf, sizeof buf, "%.*g", precision, d);
        if (strtod(buf, nullptr) == d) break;
    }
    return buf;
}

void header(Writer &w) {
    time_t now = w.t.os->now();
    struct tm tm {};
    char taken[64];
    localtime_r(&now, &tm);
    asctime_r(&tm, taken); // the ctime form, newline included
    w.word("//");
    w.out.print("configuration taken %s", taken);
    w.word("//");
    w.out.print("Torvane %d.%d (created %s)\n", w.t.set.release_major, w.t.set.release_minor,
                w.t.set.creation_date);
}

void host(Writer &w) {
    const INTERP &in = w.t.interp;
    if (in.hostname_set) w.top_line("hostname", name_text(in.hostname));
    if (in.remark_set) w.top_line("remark", command_text(in.remark));
}

// The metrics endpoint's address, a `set` line of its own: it is no number
// and has no place in the parameter table.
void metrics_line(Writer &w) {
    const METRICSCONF &c = w.t.metrics.conf;
    if (!c.on) return;
    char text[32];
    metrics_address_text(c, text, sizeof text);
    w.word("set");
    w.out.print("metrics %s\n", text);
}

void parameters(Writer &w) {
    std::vector<const PARAMETER *> changed;
    for (const PARAMETER &p : w.t.params.rows)
        if (p.current.load(std::memory_order_relaxed) != p.def) changed.push_back(&p);
    if (changed.size() == 1) {
        w.word("set");
        w.out.print("%s %d\n", changed[0]->name, changed[0]->current.load());
    } else if (!changed.empty()) {
        w.open_block("set");
        for (const PARAMETER *p : changed) w.line("%s %d\n", p->name, p->current.load());
        w.close_block();
    }
    metrics_line(w);
}

// The loader refuses a line longer than CONF_LINE_MAX; the longest lines
// that text fields make (every interface in one network, a dump directory)
// stay inside it, quotes and prefix field included.
static_assert(10 + sizeof "interfaces " + MAX_SLOTS * sizeof INTERFACE::name <= CONF_LINE_MAX);
static_assert(10 + sizeof INTERFACE::name + sizeof INTERFACE::dump_directory + 2 <= CONF_LINE_MAX);

void interfaces(Writer &w) {
    for (int i = 0; i < w.t.ifs.count; ++i) {
        const INTERFACE &s = w.t.ifs.slots[i];
        if (s.kind != IF_NETWORK) continue;
        auto name = name_text(s.name);
        w.top_line("interface", name);
        auto directory = name_text(s.dump_directory);
        if (name && directory && s.dump_capture && s.dump_writer) {
            w.word("dump");
            w.out.print("%s %s\n", name->c_str(), directory->c_str());
        }
    }
}

void network_block(Writer &w, int n) {
    const NETWORK &net = w.t.cfg.networks[n];
    w.open_block("network", n);
    if (net.name[0]) w.name_value("name", net.name);
    w.addr("addr", net.addr);
    w.addr("mask", net.mask);
    if (!net.real.is_zero()) w.addr("real", net.real);
    if (!net.virt.is_zero()) w.addr("virt", net.virt);
    if (net.nat == 1 || net.nat == 2) {
        w.line(net.nat == 1 ? "nat inside\n" : "nat outside\n");
    }
    // Only attached slots: a name from a slot that was given up would not
    // read back.
    std::string names;
    int count = 0;
    for (int i = 0; i < IF_SET_SIZE && i < MAX_SLOTS; ++i) {
        const INTERFACE &s = w.t.ifs.slots[i];
        if (!net.interfaces[i] || s.kind != IF_NETWORK) continue;
        if (count++) names += ",";
        names += s.name;
    }
    // One interface whose name is a prefix of `none` would read back as no
    // interface: a comma behind it keeps it a list, whose empty elements
    // are skipped.
    if (count == 1 && abbrev_match(names.c_str(), "none")) names += ",";
    w.word("");
    if (count == 0)
        w.out.put("interface none\n");
    else
        w.out.print("%s %s\n", count == 1 ? "interface" : "interfaces", names.c_str());
    w.close_block();
}

// The register or enable lines of one kind: at most `per_line` numbers a
// line; a line holding only the last number names the kind in the singular.
void state_lines(Writer &w, const char *verb, const char *singular, const char *plural,
                 const std::vector<int> &numbers, size_t per_line) {
    for (size_t i = 0; i < numbers.size(); i += per_line) {
        w.word(verb);
        w.out.put(i + 1 == numbers.size() ? singular : plural);
        for (size_t j = i; j < numbers.size() && j < i + per_line; ++j)
            w.out.print(j == i ? "%d" : ",%d", numbers[j]);
        w.out.put("\n");
    }
}

template <class Record, size_t N>
std::vector<int> flagged(const Record (&table)[N], int32_t Record::*flag) {
    std::vector<int> v;
    for (size_t n = 1; n < N; ++n)
        if (table[n].*flag) v.push_back(static_cast<int>(n));
    return v;
}

void network_states(Writer &w) {
    const CONFIG &c = w.t.cfg;
    // All ten fit on one line.
    if (c.registered_networks > 0)
        state_lines(w, "register", "network ", "networks ",
                    flagged(c.networks, &NETWORK::registered), MAX_NETWORKS);
    if (c.enabled_networks > 0)
        state_lines(w, "enable", "network ", "networks ", flagged(c.networks, &NETWORK::enabled),
                    MAX_NETWORKS);
}

template <class Record, size_t N>
void item_states(Writer &w, const Record (&table)[N], const INDEXREGISTRY &registry,
                 const char *singular, const char *plural) {
    if (registry.registered > 0)
        state_lines(w, "register", singular, plural, flagged(table, &Record::registered), 16);
    if (registry.enabled > 0)
        state_lines(w, "enable", singular, plural, flagged(table, &Record::enabled), 16);
}

void l2switch(Writer &w) {
    if (!w.t.l2switch) return;
    w.word("l2switch");
    w.out.put("\n");
}

void gateway(Writer &w) {
    const GATEWAY &gw = w.t.cfg.gateway;
    if (!gw.active) return;
    w.open_block("gateway");
    w.addr("ipaddr", gw.ipaddr);
    if (gw.arp_interval > 0) {
        w.line("arp %d,%d\n", gw.arp_interval, gw.arp_timeout);
    }
    if (gw.ping_interval > 0) {
        w.line("ping %d,%d\n", gw.ping_interval, gw.ping_timeout);
    }
    if (gw.trackval != 0) {
        w.line("trackval %d\n", gw.trackval);
    }
    if (gw.alert[0]) w.quoted("alert", gw.alert);
    if (gw.upalert[0]) w.quoted("upalert", gw.upalert);
    w.close_block();
}

void vrrp_block(Writer &w) {
    const VRRPSTATE &v = w.t.vrrp;
    if (v.vrid == 0 && v.priority == 0 && v.network == 0) return;
    w.open_block("vrrp");
    if (v.vrid != 0) w.line("vrid %d\n", v.vrid);
    if (v.priority != 0) w.line("priority %d\n", v.priority);
    if (v.network != 0) w.line("network %d\n", v.network);
    if (v.tracking) w.line("tracking enable\n");
    if (v.mscript[0]) w.quoted("mscript", v.mscript);
    if (v.bscript[0]) w.quoted("bscript", v.bscript);
    // The file is the only place the daemon reads the key from; anything
    // shown goes to a screen or a snapshot and gets a word no key can be.
    if (v.synckey[0]) w.line("synckey %s\n", w.show ? "hidden" : v.synckey);
    w.close_block();
}

void routes(Writer &w) {
    const CONFIG &c = w.t.cfg;
    auto route = [&](const ROUTE &r) {
        w.out.print("%s %s %s\n", ip4_text(r.addr).c_str(), ip4_text(r.mask).c_str(),
                    ip4_text(r.gateway).c_str());
    };
    if (c.nroutes == 1) {
        w.word("route");
        route(c.routes[0]);
    } else if (c.nroutes > 1) {
        w.open_block("route");
        for (int i = 0; i < c.nroutes; ++i) {
            w.word("");
            route(c.routes[i]);
        }
        w.close_block();
    }
}

// The static translations, one line per entry of the outbound table (inside
// address, public address, protocol, remote port). In the order of their
// keys, not of the table: entries that share a bucket would change places at
// every load, and the file with them.
void tnat_block(Writer &w) {
    const NATHASH &out = w.t.nat_out;
    if (out.count == 0) return;
    std::vector<const NHENTRY *> entries;
    nh_walk(out, [&](const NHENTRY &e) { entries.push_back(&e); });
    std::sort(entries.begin(), entries.end(), [](const NHENTRY *a, const NHENTRY *b) {
        int c = memcmp(a->addr.b, b->addr.b, 4);
        if (c != 0) return c < 0;
        if (a->protocol != b->protocol) return a->protocol < b->protocol;
        return ntohs(a->port) < ntohs(b->port);
    });
    w.open_block("tnat");
    for (const NHENTRY *entry : entries) {
        const NHENTRY &e = *entry;
        const char *protocol = e.protocol == 6 ? "tcp" : e.protocol == 17 ? "udp" : "?";
        w.word("");
        w.out.print("%s %s %s ", ip4_text(e.addr).c_str(), ip4_text(e.mapped).c_str(), protocol);
        if (e.port == 0)
            w.out.put("any\n");
        else
            w.out.print("%d\n", ntohs(e.port));
    }
    w.close_block();
}

// Only the addresses declared by `vip` and `arp` lines; the entries that
// enabling items and traffic create are rebuilt by those. In address order,
// for the reason the translations are.
void arp_lines(Writer &w, const char *verb, int32_t vip) {
    std::vector<IP4ADDR> addresses;
    ah_walk(static_cast<const ARPHASH &>(w.t.arp), [&](const ARPENTRY &e) {
        if (e.vis && (e.vip != 0) == (vip != 0)) addresses.push_back(e.ipaddr);
    });
    std::sort(addresses.begin(), addresses.end(),
              [](const IP4ADDR &a, const IP4ADDR &b) { return memcmp(a.b, b.b, 4) < 0; });
    for (const IP4ADDR &a : addresses) {
        w.word(verb);
        w.out.print("%s\n", ip4_text(a).c_str());
    }
}

void number_list(Writer &w, const char *one, const char *many, const int32_t *list, int count) {
    if (count <= 0) return;
    w.line("%s", count == 1 ? one : many);
    for (int i = 0; i < count; ++i) w.out.print(i ? ",%d" : "%d", list[i]);
    w.out.put("\n");
}

void server_block(Writer &w, int n) {
    const SERVER &s = w.t.cfg.servers[n];
    w.open_block("server", n);
    if (s.name[0]) w.name_value("name", s.name);
    if (s.ipaddr.is_any()) {
        w.line("ipaddr any\n");
    } else {
        w.addr("ipaddr", s.ipaddr);
    }
    if (s.port != 0) {
        w.word("");
        if (s.port2 != 0)
            w.out.print("ports %d,%d\n", ntohs(s.port), ntohs(s.port2));
        else
            w.out.print("port %d\n", ntohs(s.port));
    }
    if (s.protocol == 1 || s.protocol == 2) {
        w.line(s.protocol == 1 ? "protocol tcp\n" : "protocol udp\n");
    }
    if (s.portrel) {
        w.line("portrel on\n");
    }
    if (s.plugin[0]) w.name_value("plugin", s.plugin);
    if (s.method > 0 && s.method < METHOD_COUNT) {
        w.line("method %s\n", method_word(s.method));
    }
    if (s.stimeout != 0) {
        w.line("stimeout %d\n", s.stimeout);
    }
    if (s.failover) {
        w.line("failover backup\n");
    }
    number_list(w, "target ", "targets ", s.targets, s.ntargets);
    number_list(w, "backup ", "backups ", s.backups, s.nbackups);
    w.close_block();
}

void target_block(Writer &w, int n) {
    TARGET &g = w.t.cfg.targets[n];
    w.open_block("target", n);
    if (g.name[0]) w.name_value("name", g.name);
    w.addr("ipaddr", g.ipaddr);
    if (g.port != 0) w.line("port %d\n", ntohs(g.port));
    if (g.protocol == 1) w.line("protocol tcp\n");
    if (g.protocol == 2) w.line("protocol udp\n");
    if (g.ping_interval > 0) w.line("ping %d,%d\n", g.ping_interval, g.ping_timeout);
    if (g.agent_interval > 0)
        w.line("agent %d,%d,%d\n", g.agent_port, g.agent_interval, g.agent_timeout);
    if (g.weight > 1) w.line("weight %d\n", g.weight);
    if (g.offset != 0) w.line("offset %d\n", g.offset);
    if (g.scale != 1.0) w.line("scale %s\n", scale_text(g.scale).c_str());
    if (g.tcpopen_interval > 0)
        w.line("tcpopen %d,%d,%d\n", g.tcpopen_port, g.tcpopen_interval, g.tcpopen_timeout);
    if (g.script[0] && g.script_interval > 0)
        w.line("script \"%s\",%d,%d\n", g.script, g.script_interval, g.script_timeout);
    if (g.alert[0]) w.quoted("alert", g.alert);
    if (g.upalert[0]) w.quoted("upalert", g.upalert);
    if (g.trackval != 0) w.line("trackval %d\n", g.trackval);
    if (g.maxagent != 0) w.line("maxagent %u\n", g.maxagent);
    if (g.maxsessions != 0) w.line("maxsessions %u\n", g.maxsessions);
    if (g.dsr) w.line("dsr enable\n");
    if (g.loopback) w.line("loopback enable\n");
    if (g.ipip) w.line("ipip enable\n");
    w.close_block();
}

void server_states(Writer &w) {
    item_states(w, w.t.cfg.servers, w.t.server_registry, "server ", "servers ");
}
void target_states(Writer &w) {
    item_states(w, w.t.cfg.targets, w.t.target_registry, "target ", "targets ");
}

void write_all(Writer &w) {
    CONFIG &c = w.t.cfg;
    header(w);
    host(w);
    parameters(w);
    interfaces(w);
    vrrp_block(w);
    for (int n = 1; n <= MAX_NETWORKS; ++n)
        if (c.networks[n].registered) network_block(w, n);
    network_states(w);
    l2switch(w);
    gateway(w);
    routes(w);
    arp_lines(w, "vip", 1);
    arp_lines(w, "arp", 0);
    tnat_block(w);
    for (int n = 1; n <= MAX_SERVERS; ++n)
        if (c.servers[n].registered) server_block(w, n);
    server_states(w);
    for (int n = 1; n <= MAX_TARGETS; ++n)
        if (c.targets[n].registered) target_block(w, n);
    target_states(w);
    w.word("//");
    w.out.put("end of configuration\n");
}

// Some section writers print to cmd_out, so it follows the stream written.
template <class Fn>
void with_writer(CommandState &t, Out &out, ConfFormat format, Fn &&fn) {
    Out *saved = t.interp.cmd_out;
    t.interp.cmd_out = &out;
    Writer w{t, out, format == ConfFormat::show};
    fn(w);
    t.interp.cmd_out = saved;
}

// A kind of numbered item as `show conf <kind> ...` names it.
struct Kind {
    const char *word;
    int max;
    const char *range_error;
    void (*block)(Writer &w, int n);
    void (*states)(Writer &w);
};

constexpr Kind KINDS[] = {
    {"networks", MAX_NETWORKS, "network index out of range\n", network_block, network_states},
    {"servers", MAX_SERVERS, "server index out of range\n", server_block, server_states},
    {"targets", MAX_TARGETS, "target index out of range\n", target_block, target_states},
};

void show_kind(CommandState &t, const Kind &k, const char *what, Out &out) {
    if (abbrev_match(what, "states")) {
        with_writer(t, out, ConfFormat::show, [&](Writer &w) { k.states(w); });
        return;
    }
    long n = read_long(what);
    if (n < 1 || n > k.max) {
        cmd_fail(t, out, "%s", k.range_error);
        return;
    }
    // One item's block whatever its state: it is what the operator is
    // editing before registering it.
    with_writer(t, out, ConfFormat::show, [&](Writer &w) { k.block(w, static_cast<int>(n)); });
}

// Writes all of `text` or fails with the error number.
int write_fully(int fd, const std::string &text) {
    const char *p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}

// Replaces `path` with `text` so that a reader, or a crash, sees either the
// old file or the whole new one: the text goes to a temporary file beside it
// that is renamed over the old file only once it is completely on disk.
// Returns 0 or the error number.
int replace_file(const std::string &path, const std::string &text, bool secret) {
    // A symbolic link stays a link; the file it points to is replaced.
    char resolved[PATH_MAX];
    std::string real = realpath(path.c_str(), resolved) ? resolved : path;

    // Refuse what opening the file for writing would refuse: a read-only
    // file is the operator's decision, not something to rename around.
    struct stat old {};
    bool exists = stat(real.c_str(), &old) == 0;
    if (exists) {
        int probe = open(real.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (probe < 0) return errno;
        close(probe);
    }

    std::string temp = real + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    int err = 0;
    // A file that holds a secret is for its owner only.
    mode_t mode = exists ? old.st_mode & 07777 : 0644;
    if (secret) mode &= ~static_cast<mode_t>(077);
    if (fchmod(fd, mode) != 0) err = errno;
    if (!err) err = write_fully(fd, text);
    if (!err && fsync(fd) != 0) err = errno;
    if (close(fd) != 0 && !err) err = errno;
    if (!err && rename(temp.c_str(), real.c_str()) != 0) err = errno;
    if (err) unlink(temp.c_str());
    return err;
}

} // namespace

void conf_write(CommandState &t, Out &out, ConfFormat format) {
    with_writer(t, out, format, write_all);
}

void conf_show(CommandState &t, int argc, char **argv, Out &out) {
    if (argc == 3) {
        const char *part = argv[2];
        if (abbrev_match(part, "gateway"))
            with_writer(t, out, ConfFormat::show, [](Writer &w) {
                l2switch(w);
                gateway(w);
            });
        else if (abbrev_match(part, "vrrp"))
            with_writer(t, out, ConfFormat::show, vrrp_block);
        else if (abbrev_match(part, "parameters"))
            with_writer(t, out, ConfFormat::show, parameters);
        else
            cmd_fail(t, out, "item %s unknown, type show ? for list\n", part);
        return;
    }
    if (argc == 4)
        for (const Kind &k : KINDS)
            if (abbrev_match(argv[2], k.word)) {
                show_kind(t, k, argv[3], out);
                return;
            }
    cmd_fail(t, out, "unknown usage, type show ? for list\n");
}

void cmd_save(CommandState &t, int, char **, Out &out) {
    StrOut text;
    conf_write(t, text, ConfFormat::file);
    int err = replace_file(instance_path(t, t.set.confdir, "trv%s.conf"), text.text,
                           t.vrrp.synckey[0] != 0);
    if (err) {
        cmd_fail(t, out, "problem saving configuration, please check (errno=%d)\n", err);
        return;
    }
    out.put("ok\n");
}

} // namespace trv
