/*
 * Answers the `show` command: a bare `show` lists the items, one more word is looked up in
 * SHOW_ITEMS by prefix, and three or more words go to show_detail for numbered items, a client's
 * sessions, configuration parts and flows. Each item is a function of the command state and an
 * output, most of them forwarding to a printer kept elsewhere. cmd_show and show_named point
 * t.interp.cmd_out at their output for the call and restore the old value afterwards, so a caller
 * that redirected it first, as the snapshot does, keeps its target.
 */
#include "trv/diag/show.hpp"
#include "trv/vrrp/vrrp.hpp"

#include "trv/command/cmdhash.hpp"
#include "trv/command/command_state.hpp"
#include "trv/command/help.hpp"
#include "trv/command/params.hpp"
#include "trv/command/writer.hpp"
#include "trv/common/clock.hpp"
#include "trv/common/eventlog.hpp"
#include "trv/common/numbers.hpp"
#include "trv/common/out.hpp"
#include "trv/common/reply.hpp"
#include "trv/config/parse.hpp"
#include "trv/diag/benchmark.hpp"
#include "trv/diag/flow_show.hpp"
#include "trv/diag/show_tables.hpp"
#include "trv/engine/arphash.hpp"
#include "trv/engine/drops.hpp"
#include "trv/engine/interfaces.hpp"
#include "trv/engine/machash.hpp"
#include "trv/engine/nat.hpp"
#include "trv/engine/sessions.hpp"
#include "trv/engine/workers.hpp"
#include "trv/metrics/metrics.hpp"

#include <cstring>

namespace trv {

// Fixed ASCII-art lines, then the release numbers and creation date from t.set, then an empty
// line.
void show_banner(const CommandState &t, Out &out) {
    out.put("  _____\n"
            " |_   _|__ _ ___ ____ _ _ _  ___\n"
            "   | |/ _ \\ '_\\ V / _` | ' \\/ -_)\n"
            "   |_|\\___/_|  \\_/\\__,_|_||_\\___|\n"
            "\n");
    out.print("          This is Torvane %d.%d (created %s)\n", t.set.release_major,
              t.set.release_minor, t.set.creation_date);
    out.put("\n");
}

namespace {

using ShowFn = void (*)(CommandState &t, Out &out);

// One table entry: the full name a typed word is matched against and the printer for it.
struct ShowItem {
    const char *name;
    ShowFn fn; // nullptr: the item comes with a later feature
};

void items(CommandState &, Out &out) {
    help_show_items(out);
}
void instance(CommandState &t, Out &out) {
    out.print("  this is Torvane instance %d\n", t.set.instance);
}
void version(CommandState &t, Out &out) {
    show_banner(t, out);
}
void uptime(CommandState &t, Out &out) {
    out.print("  current uptime is %u seconds\n", uptime_seconds(t));
}
void parameters(CommandState &t, Out &out) {
    param_show(t, out);
}
void log(CommandState &t, Out &out) {
    log_show(t, out);
}
void machash(CommandState &t, Out &out) {
    mh_show(t.mac, t.ifs, out);
}
void ifstat(CommandState &t, Out &out) {
    if_show(t, out);
}
void drops(CommandState &t, Out &out) {
    // Only reasons with a nonzero count are listed; when all are zero a single line says so
    // instead of an empty list.
    bool any = false;
    for (int r = 0; r < DROP_REASONS; ++r) {
        uint64_t n = drops_sum(t, r);
        if (!n) continue;
        any = true;
        out.print("  %-48s %llu\n", drop_name(r), static_cast<unsigned long long>(n));
    }
    if (!any) out.put("  no frames dropped\n");
}
void conf(CommandState &t, Out &out) {
    conf_write(t, out, ConfFormat::show);
}
void vips(CommandState &t, Out &out) {
    ah_show_vips(t.arp, out);
}
void arphash(CommandState &t, Out &out) {
    ah_show(t.arp, uptime_seconds(t), out);
}
void sessions(CommandState &t, Out &out) {
    st_show(t, nullptr, out);
}
void stinfo(CommandState &t, Out &out) {
    st_show_info(t, out);
}
void nat(CommandState &t, Out &out) {
    nat_show(t, out);
}
void vrrp(CommandState &t, Out &out) {
    vrrp_show(t, out);
}
void flow_usage(CommandState &t, Out &out) {
    cmd_fail(t, out, "usage: show flow <client> [<client port>] <server address> [<port>]\n");
}
// The configured address always prints; the suffix is picked in this order: none when off, the
// scrape count while listening, the error text when one is stored, else not yet listening. A
// stored error is thus hidden once listening.
void metrics(CommandState &t, Out &out) {
    const METRICSSTATE &m = t.metrics;
    char where[32];
    metrics_address_text(m.conf, where, sizeof where);
    out.print("  metrics    %s", where);
    if (!m.conf.on) {
        out.put("\n");
    } else if (m.listening.load()) {
        out.print(" (listening, %llu scrapes)\n",
                  static_cast<unsigned long long>(m.scrapes.load()));
    } else if (int e = m.listen_error.load()) {
        out.print(" (not listening: %s)\n", strerror(e));
    } else {
        out.put(" (not listening yet)\n");
    }
}
// Each worker's share of the traffic and of the tables.
void workers(CommandState &t, Out &out) {
    out.print("  %d worker%s", t.wk.count, t.wk.count == 1 ? "" : "s");
    // When the parameter asks for a different count than runs, the asked number and the reason in
    // t.wk.refused follow: 2 running with 4 asked reads `2 workers (4 asked: ...)`.
    int asked = t.params.get(P_WORKERS);
    if (asked != t.wk.count) out.print(" (%d asked: %s)", asked, t.wk.refused.c_str());
    out.put("\n  worker  frames in frames out  sessions  translations  notes lost\n");
    // Rows are numbered from 0 in the order workers_each calls back.
    int k = 0;
    workers_each(t, [&](const EngineState &e) {
        uint64_t in = 0, sent = 0;
        for (int i = 0; i < e.ifs.count; ++i) {
            in += e.ifs.slots[i].packets_received.get();
            sent += e.ifs.slots[i].packets_sent.get();
        }
        // Translations add up the TCP, UDP and ICMP NAT tables of that engine state.
        int32_t nat = e.nat_tcp.count.get() + e.nat_udp.count.get() + e.nat_icmp.count.get();
        // What a worker learned but could not hand over: its queue was full.
        uint64_t lost = e.wk.self ? e.wk.self->notes.refused() : 0;
        out.print("  %6d %10llu %10llu %9d %13d %11llu\n", k++, static_cast<unsigned long long>(in),
                  static_cast<unsigned long long>(sent), e.sessions.count.get(), nat,
                  static_cast<unsigned long long>(lost));
    });
}
void sizes(CommandState &, Out &out) {
    st_show_sizes(out);
}

// Tried in this order with the prefix rule; the first match wins, so
// "show s" is stinfo and "show n" the NAT tables.
constexpr ShowItem SHOW_ITEMS[] = {
    {"?", items},
    {"benchmark", show_benchmark},
    {"stinfo", stinfo},
    {"instance", instance},
    {"machash", machash},
    {"version", version},
    {"ifstat", ifstat},
    {"interfaces", ifstat},
    {"conf", conf},
    {"run", conf},
    {"vips", vips},
    {"arphash", arphash},
    {"uptime", uptime},
    {"parameters", parameters},
    {"sessions", sessions},
    {"nat", nat},
    {"networks", show_networks},
    {"servers", show_servers},
    {"targets", show_targets},
    {"targetregistry", show_targetregistry},
    {"vrrp", vrrp},
    {"sizes", sizes},
    {"log", log},
    {"gateway", show_gateway},
    {"drops", drops},
    {"flow", flow_usage},
    {"metrics", metrics},
    {"workers", workers},
};

// The hint names `show ?`, which the first table entry answers.
void unknown(CommandState &t, Out &out, const char *word) {
    cmd_fail(t, out, "item %s unknown, type show ? for list\n", word);
}

void later(CommandState &t, Out &out, const char *item) {
    cmd_fail(t, out, "show %s is not available yet\n", item);
}

// The first entry the word abbreviates wins: `show v` is version, ahead of vips and vrrp. A match
// without a function says it is not available yet; no match gives the unknown-item message.
void show_item(CommandState &t, Out &out, const char *word) {
    for (const auto &it : SHOW_ITEMS) {
        if (!abbrev_match(word, it.name)) continue;
        if (it.fn)
            it.fn(t, out);
        else
            later(t, out, it.name);
        return;
    }
    unknown(t, out, word);
}

} // namespace

// The name must equal an entry exactly; a name not in the table prints nothing at all, not even
// the unknown-item message.
void show_named(CommandState &t, Out &out, const char *item) {
    Out *saved = t.interp.cmd_out;
    t.interp.cmd_out = &out;
    for (const auto &it : SHOW_ITEMS) {
        if (strcmp(item, it.name) != 0) continue;
        if (it.fn)
            it.fn(t, out);
        else
            later(t, out, it.name);
        break;
    }
    t.interp.cmd_out = saved;
}

namespace {

// The detail view of one numbered item; the number reads as a decimal
// integer, so a word without digits is out of range.
void numbered(CommandState &t, Out &out, const char *word, int max, const char *range_error,
              void (*fn)(CommandState &, int, Out &)) {
    // Values below 1 or above max print the range message given; in range, the cast to int cannot
    // lose digits.
    long n = read_long(word);
    if (n < 1 || n > max)
        cmd_fail(t, out, "%s", range_error);
    else
        fn(t, static_cast<int>(n), out);
}

// Three and four words: the detail views of one item and the parts of the
// configuration. The first word picks the form in this order, so "show s 3"
// is server 3.
void show_detail(CommandState &t, Out &out, int argc, char **argv) {
    // FORMS lists the forms in enumerator order, so the index the loop stops at is the form and
    // NONE means no match; `show se 3` is server 3, while sessions needs at least `ses`.
    enum Form { SERVER, NETWORK, TARGET, SESSIONS, CONF, FLOW, NONE };
    static constexpr const char *FORMS[] = {"server",   "network", "target",
                                            "sessions", "conf",    "flow"};
    int form = 0;
    while (form < NONE && !abbrev_match(argv[1], FORMS[form])) ++form;
    if (form == NONE) {
        unknown(t, out, argv[1]);
    } else if (form == FLOW) {
        show_flow(t, argc, argv, out);
    } else if (argc > 4) {
        cmd_fail(t, out, "unknown usage, type show ? for list\n");
    } else if (form == CONF) {
        conf_show(t, argc, argv, out);
    } else if (argc == 4) {
        cmd_fail(t, out, "unknown usage, type show ? for list\n");
    } else if (form == SERVER) {
        numbered(t, out, argv[2], MAX_SERVERS, "server index out of range\n", show_server);
    } else if (form == NETWORK) {
        numbered(t, out, argv[2], MAX_NETWORKS, "network index out of range\n", show_network);
    } else if (form == TARGET) {
        numbered(t, out, argv[2], MAX_TARGETS, "target index out of range\n", show_target);
    } else {
        // The sessions form lists only the sessions of one IPv4 client.
        IP4ADDR client;
        if (parse_ip4(argv[2], client))
            st_show(t, &client, out);
        else
            cmd_fail(t, out, "invalid client ip4-address %s\n", argv[2]);
    }
}

} // namespace

// Restoring the saved cmd_out afterwards keeps a caller's own redirection intact.
void cmd_show(CommandState &t, int argc, char **argv, Out &out) {
    Out *saved = t.interp.cmd_out;
    t.interp.cmd_out = &out;
    if (argc == 1)
        help_show_items(out);
    else if (argc == 2)
        show_item(t, out, argv[1]);
    else
        show_detail(t, out, argc, argv);
    t.interp.cmd_out = saved;
}

} // namespace trv
