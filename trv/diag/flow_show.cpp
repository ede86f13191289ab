/*
 * Explains for show flow how one client flow towards a virtual address would be handled: it finds
 * the virtual server, then any live session, and otherwise calls select_work once. The helpers
 * below only print from that one SELECTION and the configuration, so every line follows the same
 * computed choice.
 */
#include "trv/diag/flow_show.hpp"

#include "trv/command/command_state.hpp"
#include "trv/common/clock.hpp"
#include "trv/common/numbers.hpp"
#include "trv/common/out.hpp"
#include "trv/common/reply.hpp"
#include "trv/config/parse.hpp"
#include "trv/config/records.hpp"
#include "trv/engine/select.hpp"
#include "trv/engine/sessions.hpp"
#include "trv/engine/targets.hpp"
#include "trv/engine/virtual_servers.hpp"
#include "trv/engine/workers.hpp"
#include "trv/health/plugin.hpp"

#include <arpa/inet.h>
#include <cstring>

namespace trv {

namespace {

// IP protocol numbers, passed to vs_server_of to pick the TCP or UDP server.
constexpr int TCP = 6, UDP = 17;

void label(Out &out, const char *name) {
    out.print("  %-10s", name);
}

// A port word: 1 to 65535, or the word `any` for none.
bool read_port(const char *word, be16 &port) {
    if (strcmp(word, "any") == 0) {
        port = 0;
        return true;
    }
    long n = read_long(word);
    // The first-character test refuses words not starting with a digit, such as +80, whatever
    // read_long makes of them.
    if (n < 1 || n > 65535 || word[0] < '0' || word[0] > '9') return false;
    // Stored in network byte order; 0 stays the marker for any port.
    port = htons(static_cast<uint16_t>(n));
    return true;
}

std::string port_text(be16 port) {
    return port ? std::to_string(ntohs(port)) : "any";
}

// Why a target is or is not a candidate for a new session, in the order
// that the usable test judges it.
const char *target_state(EngineState &t, int n) {
    if (n < 1 || n > MAX_TARGETS) return "invalid";
    const TARGET &g = t.cfg.targets[n];
    const TARGETRUN &r = t.trun[n];
    // Each test returns at its first failure, so a disabled target that is also down reads
    // disabled.
    if (!g.registered) return "unregistered";
    if (!g.enabled) return "disabled";
    if (g.softdisabled) return "softdis";
    // A zero limit means none; only a value above it excludes, so maxsessions 100 with 100
    // sessions still reads usable.
    if (g.maxagent != 0 && static_cast<uint32_t>(r.agent_value) > g.maxagent) return "maxagent";
    if (g.maxsessions != 0 && target_sessions_all(t, n) > g.maxsessions) return "maxsess";
    return target_up(t, n) ? "usable" : "down";
}

// The figure a method compares or draws by, with its column title; none
// for the methods that go by position.
const char *figure_title(int method) {
    switch (method) {
    case METHOD_RANDOM:
    case METHOD_RNDAGENT:
        return "draw";
    case METHOD_AGENT:
        return "eff_agent";
    case METHOD_SESSION:
        return "eff_sess";
    case METHOD_BWIN:
        return "bwin";
    case METHOD_BWOUT:
        return "bwout";
    case METHOD_BW:
        return "bw";
    default:
        return nullptr;
    }
}

long long figure(EngineState &t, int method, int n, const SELECTION &w, int i) {
    switch (method) {
    case METHOD_RANDOM:
    case METHOD_RNDAGENT:
        // -1 means no figure to print; a draw weight exists only for marked targets of a weighed
        // selection.
        return w.weighed && w.mark[i] ? w.weight[i] : -1;
    case METHOD_AGENT:
        if (t.cfg.targets[n].agent_interval <= 0) return -1;
        return effective_load(t, n, static_cast<uint32_t>(t.trun[n].agent_value));
    case METHOD_SESSION:
        return effective_load(t, n, target_sessions_all(t, n));
    case METHOD_BWIN:
        return effective_load(t, n, target_bwin(t, n));
    case METHOD_BWOUT:
        return effective_load(t, n, target_bwout(t, n));
    default:
        return effective_load(t, n, target_bw(t, n));
    }
}

void candidates(EngineState &t, const SERVER &s, const SELECTION &w, Out &out) {
    const char *title = figure_title(s.method);
    if (title)
        out.print("    target weight     agent sessions  maxsess %9s state\n", title);
    else
        out.put("    target weight     agent sessions  maxsess state\n");
    for (int i = 0; i < s.ntargets; ++i) {
        int n = s.targets[i];
        if (n < 1 || n > MAX_TARGETS) continue;
        const TARGET &g = t.cfg.targets[n];
        out.print("    %6d %6d ", n, g.weight);
        if (g.agent_interval > 0)
            out.print("%9d ", t.trun[n].agent_value);
        else
            out.put("        - ");
        out.print("%8u %8u ", target_sessions_all(t, n), g.maxsessions);
        if (title) {
            // The position i is passed, since the selection's mark and weight arrays are indexed
            // by position in the server's target list.
            long long f = figure(t, s.method, n, w, i);
            if (f < 0)
                out.put("        - ");
            else
                out.print("%9lld ", f);
        }
        out.print("%s\n", target_state(t, n));
    }
}

void backups(EngineState &t, const SERVER &s, Out &out) {
    label(out, s.nbackups == 1 ? "backup" : "backups");
    if (s.nbackups == 0) out.put("none");
    for (int i = 0; i < s.nbackups; ++i)
        out.print(i ? ", %d %s" : "%d %s", s.backups[i], target_state(t, s.backups[i]));
    out.put("\n");
}

// What the method did with the flow, before the backups.
void method_lines(EngineState &t, int server, const SELECTION &w, const IP4ADDR &client, Out &out) {
    const SERVER &s = t.cfg.servers[server];
    const SERVERRUN &run = t.srun[server];
    label(out, "method");
    out.print("%s\n", method_word(s.method));
    // An rr_next of -1 or an empty target list means no candidate existed at enable, so nothing
    // else is printed.
    if (run.rr_next == -1 || s.ntargets == 0) {
        label(out, "targets");
        out.put("none at enable: the method has no candidate\n");
        return;
    }
    // Unknown method codes behave as rr, so they also show the round-robin position, printed
    // 1-based.
    if (s.method == METHOD_RR || s.method < 0 || s.method >= METHOD_COUNT) {
        label(out, "next");
        out.print("position %d of %d\n", run.rr_next + 1, s.ntargets);
    }
    switch (s.method) {
    case METHOD_HASH: {
        int h = client.b[0] | client.b[1] | client.b[2] | client.b[3];
        label(out, "start");
        out.print("position %d of %d (address bytes OR %d)\n", h % s.ntargets + 1, s.ntargets, h);
        break;
    }
    case METHOD_MAGLEV: {
        const MAGLEVPICK &m = w.maglev;
        if (!run.maglev || run.maglev->count == 0) {
            label(out, "table");
            out.put("empty: no registered target\n");
            break;
        }
        label(out, "slot");
        out.print("%u holds target %d (%s)\n", m.slot, m.first, target_state(t, m.first));
        // When the slot's target differs from the chosen one, failover 1 hands the flow to the
        // backups; otherwise a positive target is the second choice.
        if (m.first != m.target && s.failover == 1) {
            label(out, "failover");
            out.put("backup: the backups take the flow\n");
        } else if (m.first != m.target && m.target > 0) {
            label(out, "second");
            // Rounds up to MAGLEV_ROUNDS are draws into the table; a higher round means the walk
            // over the targets.
            if (m.round <= MAGLEV_ROUNDS)
                out.print("target %d (draw %d into the table)\n", m.target, m.round);
            else
                out.print("target %d (walk over the targets)\n", m.target);
        }
        break;
    }
    default:
        break;
    }
    candidates(t, s, w, out);
}

void choice_line(const SERVER &s, const SELECTION &w, Out &out) {
    label(out, "choice");
    // An undrawn selection has made no random pick, so only the weight sum is shown.
    if (w.undrawn) {
        out.print("random among the usable targets by their draw weights (sum %lld)\n",
                  static_cast<long long>(w.weight_sum));
        return;
    }
    if (w.target <= 0) {
        out.put("none: no usable target or backup, the frame would be dropped\n");
        return;
    }
    out.print("%s %d", w.by == SELECT_BACKUP ? "backup" : "target", w.target);
    if (w.by == SELECT_BACKUP)
        out.put(s.method == METHOD_MAGLEV ? " (from a point of the flow's)\n"
                                          : " (the backups' next in turn)\n");
    else if (s.method == METHOD_RR || s.method >= METHOD_COUNT || s.method < 0)
        out.put(" (the next new session of this server gets it)\n");
    else
        out.put("\n");
}

} // namespace

void show_flow(CommandState &t, int argc, char **argv, Out &out) {
    // show flow <client> [<cport>] <server> [<port>]: the second address
    // tells whether a client port was given.
    IP4ADDR client, vip;
    be16 cport = 0, port = 0;
    int at = 3;
    // argv[0] and argv[1] are show and flow, so 4 to 6 words hold the client, an optional client
    // port, the server address and an optional port.
    bool ok = argc >= 4 && argc <= 6 && parse_ip4(argv[2], client);
    if (ok && !parse_ip4(argv[at], vip)) {
        ok = read_port(argv[at], cport) && argc > 4 && parse_ip4(argv[++at], vip);
    }
    if (ok && at + 1 < argc) ok = read_port(argv[++at], port);
    // at + 1 must equal argc, so words after the port are refused.
    if (!ok || at + 1 != argc) {
        cmd_fail(t, out, "usage: show flow <client> [<client port>] <server address> [<port>]\n");
        return;
    }
    int proto = TCP;
    bool any_port = false;
    // TCP is tried first and UDP only when no TCP server takes the flow, so a TCP match hides a
    // UDP one.
    int server = vs_server_of(t, vip, port, TCP, any_port);
    if (server == 0) {
        proto = UDP;
        server = vs_server_of(t, vip, port, UDP, any_port);
    }
    label(out, "flow");
    out.print("%s port %s to %s port %s (%s)\n", ip4_text(client).c_str(), port_text(cport).c_str(),
              ip4_text(vip).c_str(), port_text(port).c_str(),
              server ? (proto == TCP ? "tcp" : "udp") : "tcp or udp");
    label(out, "server");
    if (server == 0) {
        out.put("none: no virtual server takes this flow\n");
        return;
    }
    const SERVER &s = t.cfg.servers[server];
    if (!s.enabled) {
        out.print("%d, not enabled: the flow is not balanced\n", server);
        return;
    }
    out.print(any_port ? "%d (any port)\n" : "%d\n", server);
    // Sessions are keyed on the client port only when portrel is set; otherwise all ports of a
    // client share key 0.
    be16 key = s.portrel ? cport : be16{0};
    label(out, "session");
    if (const SESSION *ses = st_find(t, t.sessions, client, key, server)) {
        // A session whose target is down does not hold the flow; the selection below shows what
        // the next frame would get.
        if (target_up(t, ses->target)) {
            out.print("held by target %d\n", ses->target);
            st_show_header(out);
            st_show_row(t, *ses, uptime_peek(t), out);
            return;
        }
        out.print("target %d is down: the next frame chooses anew\n", ses->target);
    } else {
        out.put("none: the next frame chooses\n");
    }
    // A running plugin's answer is not computed here; the lines below apply only if it leaves the
    // choice.
    if (s.plugin[0] && plugin_running(t, server)) {
        label(out, "plugin");
        out.put("decides first and is not asked here; if it leaves the choice:\n");
    }
    SELECTION w;
    select_work(t, server, client, cport, 0, false, w);
    method_lines(t, server, w, client, out);
    // Backups are listed when they supplied the choice, or when a drawn selection found no target
    // at all.
    if (w.by == SELECT_BACKUP || (w.target <= 0 && !w.undrawn)) backups(t, s, out);
    choice_line(s, w, out);
}

} // namespace trv
