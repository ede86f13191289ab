/*
 * Prints the network, server and target tables and their detail views, the target registry listing
 * and the gateway's health, reading the configuration in t.cfg and the run-time health state.
 * Small helpers print fixed-width columns and `label` lines so that rows and details line up.
 * Whether a target is up comes from target_evaluate at the moment of printing, traffic and session
 * counts from target_sums, and check ages from check_young against the current uptime.
 */
#include "trv/diag/show_tables.hpp"

#include "trv/command/command_state.hpp"
#include "trv/common/clock.hpp"
#include "trv/common/out.hpp"
#include "trv/config/parse.hpp"
#include "trv/config/records.hpp"
#include "trv/engine/arphash.hpp"
#include "trv/engine/registry.hpp"
#include "trv/engine/targets.hpp"
#include "trv/engine/workers.hpp"
#include "trv/health/gateway.hpp"
#include "trv/health/verdict.hpp"

#include <arpa/inet.h>
#include <cctype>
#include <cstring>
#include <iterator>

namespace trv {

namespace {

// Two spaces of indent, then the name left-aligned in ten columns, so detail values start after
// twelve characters.
void label(Out &out, const char *name) {
    out.print("  %-10s", name);
}

// Fifteen columns fit the longest dotted quad, 255.255.255.255.
void address_column(Out &out, const IP4ADDR &a) {
    out.print("%-15s", ip4_text(a).c_str());
}

// Quoted when it holds white space, so that it reads as one word.
void name_line(Out &out, const char *name) {
    bool space = false;
    // The scan stops at the first white-space character or at the end.
    for (const char *p = name; *p && !space; ++p) space = isspace(static_cast<unsigned char>(*p));
    out.print(space ? "\"%s\"\n" : "%s\n", name);
}

const char *protocol_text(int32_t protocol) {
    // 1 prints tcp, 2 udp, and every other value any.
    return protocol == 1 ? "tcp" : protocol == 2 ? "udp" : "any";
}

// Ports are held in network byte order and converted for printing; zero means any port.
void port_line(Out &out, be16 port) {
    label(out, "port");
    if (port)
        out.print("%d\n", ntohs(port));
    else
        out.put("any\n");
}

void port_column(Out &out, be16 port) {
    // Both branches are seven characters wide, so the column stays aligned.
    if (port)
        out.print(" %5d ", ntohs(port));
    else
        out.put("   any ");
}

// A target number as the server listings show it: plain when operational,
// in parentheses when enabled but down, in brackets when not enabled.
void target_list(CommandState &t, Out &out, const int32_t *list, int count) {
    // A number outside 1 to MAX_TARGETS is bracketed like a disabled target, and is checked first
    // so the configuration table is indexed only in range. Example: list {2,5,9} with 5 down and 9
    // disabled prints `2,(5),[9]`.
    for (int i = 0; i < count; ++i) {
        int n = list[i];
        if (i) out.put(",");
        if (n < 1 || n > MAX_TARGETS || !t.cfg.targets[n].enabled)
            out.print("[%d]", n);
        else if (target_evaluate(t, n))
            out.print("%d", n);
        else
            out.print("(%d)", n);
    }
}

} // namespace

void show_network(CommandState &t, int n, Out &out) {
    const NETWORK &net = t.cfg.networks[n];
    if (!net.registered) return;
    out.print(" %2d ", n);
    // Names up to eight characters are right-aligned in eight columns; longer ones are cut to
    // their first eight, so `backbone-east` prints as `backbone`.
    if (strlen(net.name) < 9)
        out.print("%8s ", net.name);
    else
        out.print("%.8s ", net.name);
    out.put(net.enabled ? "E " : "D ");
    address_column(out, net.addr);
    address_column(out, net.mask);
    address_column(out, net.real);
    address_column(out, net.virt);
    int count = 0;
    // Only slots both inside the network's interface set and of kind IF_NETWORK are listed,
    // comma-separated; a dash stands for none.
    for (int i = 0; i < IF_SET_SIZE && i < MAX_SLOTS; ++i) {
        const INTERFACE &s = t.ifs.slots[i];
        if (!net.interfaces[i] || s.kind != IF_NETWORK) continue;
        out.print(count++ ? ",%s" : "%s", s.name);
    }
    out.put(count ? "\n" : "-\n");
}

void show_networks(CommandState &t, Out &out) {
    out.put("  #     name S netaddr        netmask        real addr      virt addr      if\n");
    out.put("  ----- ---- - -------------- -------------- -------------- -------------- ----\n");
    // Numbering starts at 1; show_network skips unregistered entries itself.
    for (int n = 1; n <= MAX_NETWORKS; ++n) show_network(t, n, out);
}

// Registered servers only: an any address and network 0 print as `any`, the state as `e` or `D`,
// then its targets and, in braces, its backups.
void show_servers(CommandState &t, Out &out) {
    out.put("    # ipaddr           port prt net S targets {backups}\n");
    out.put("  --- ---------------- ---- --- --- - -----------------------------\n");
    for (int n = 1; n <= MAX_SERVERS; ++n) {
        const SERVER &s = t.cfg.servers[n];
        if (!s.registered) continue;
        out.print("  %3d ", n);
        if (s.ipaddr.is_any())
            out.put("any            ");
        else
            address_column(out, s.ipaddr);
        port_column(out, s.port);
        out.print("%s ", protocol_text(s.protocol));
        if (s.network)
            out.print("%3d ", s.network);
        else
            out.put("any ");
        out.put(s.enabled ? "e " : "D ");
        target_list(t, out, s.targets, s.ntargets);
        out.put(" {");
        target_list(t, out, s.backups, s.nbackups);
        out.put("}\n");
    }
}

void show_server(CommandState &t, int n, Out &out) {
    const SERVER &s = t.cfg.servers[n];
    out.print("server %d\n", n);
    if (!s.registered) {
        label(out, "status");
        out.put("not registered\n");
        return;
    }
    if (s.name[0]) {
        label(out, "name");
        name_line(out, s.name);
    }
    label(out, "ipaddr");
    if (s.ipaddr.is_any())
        out.put("any");
    else
        address_column(out, s.ipaddr);
    out.put("\n");
    label(out, "network");
    out.print("%d\n", s.network);
    // A second port is shown only with the first: both nonzero print as a pair, otherwise a single
    // port line, where zero reads any.
    if (s.port && s.port2) {
        label(out, "ports");
        out.print("%d,%d\n", ntohs(s.port), ntohs(s.port2));
    } else {
        port_line(out, s.port);
    }
    label(out, "protocol");
    out.print("%s\n", protocol_text(s.protocol));
    label(out, "status");
    out.put(s.enabled ? "enabled\n" : "disabled\n");
    if (s.plugin[0]) {
        label(out, "plugin");
        name_line(out, s.plugin);
    }
    label(out, "method");
    out.print("%s\n", method_word(s.method));
    label(out, "portrel");
    out.put(s.portrel ? "on\n" : "off\n");
    if (s.failover) {
        label(out, "failover");
        out.put("backup\n");
    }
    if (s.ntargets > 0) {
        // Singular or plural label by count, and the line only when the list is not empty.
        label(out, s.ntargets == 1 ? "target" : "targets");
        target_list(t, out, s.targets, s.ntargets);
        out.put("\n");
    }
    if (s.nbackups > 0) {
        label(out, s.nbackups == 1 ? "backup" : "backups");
        target_list(t, out, s.backups, s.nbackups);
        out.put("\n");
    }
    label(out, "sessions");
    out.print("%u\n", server_sessions_sum(t, n));
}

// A server of -1 prints as `*`. The status column is twelve characters in all four states; only
// enabled targets are evaluated, and a soft-disabled one shows as softdis, with (up) when the
// evaluation passes.
void show_targets(CommandState &t, Out &out) {
    out.put("    # ipaddr           port prt net srv sessions status      name   \n");
    out.put("  --- ---------------- ---- --- --- --- -------- ----------- ---------------\n");
    for (int n = 1; n <= MAX_TARGETS; ++n) {
        const TARGET &g = t.cfg.targets[n];
        if (!g.registered) continue;
        out.print("  %3d ", n);
        address_column(out, g.ipaddr);
        port_column(out, g.port);
        out.print("%s ", protocol_text(g.protocol));
        out.print("%3d ", g.network);
        if (g.server == -1)
            out.put("  * ");
        else
            out.print("%3d ", g.server);
        out.print("%8u ", target_sums(t, n).sessions);
        if (!g.enabled)
            out.put("disabled    ");
        else if (target_evaluate(t, n))
            out.put(g.softdisabled ? "softdis(up) " : "operational ");
        else
            out.put(g.softdisabled ? "softdis     " : "down        ");
        name_line(out, g.name);
    }
}

// Disabled targets stop after trackval; enabled ones add the agent value when an agent interval is
// set, then the traffic counters and the bandwidth rates.
void show_target(CommandState &t, int n, Out &out) {
    int up = target_evaluate(t, n);
    TARGET &g = t.cfg.targets[n];
    out.print("target %d\n", n);
    if (!g.registered) {
        label(out, "status");
        out.put("not registered\n");
        return;
    }
    if (g.name[0]) {
        label(out, "name");
        name_line(out, g.name);
    }
    label(out, "status");
    if (g.enabled) {
        // Both words end in a space, so the detail reads `operational (...)` or `down (...)`.
        out.print("%s(%s)\n", up ? "operational " : "down ", target_status_text(t, n).c_str());
        if (g.softdisabled) {
            label(out, "softdis");
            out.put("active\n");
        }
    } else {
        out.put("disabled\n");
    }
    label(out, "ipaddr");
    address_column(out, g.ipaddr);
    out.put("\n");
    port_line(out, g.port);
    label(out, "dsr");
    out.put(g.dsr ? "enabled\n" : "disabled\n");
    label(out, "ipip");
    out.put(g.ipip ? "enabled\n" : "disabled\n");
    label(out, "network");
    out.print("%d\n", g.network);
    label(out, "protocol");
    out.print("%s\n", protocol_text(g.protocol));
    label(out, "sessions");
    out.print("%u\n", target_sums(t, n).sessions);
    label(out, "trackval");
    out.print("%d\n", g.trackval);
    if (!g.enabled) return;
    if (g.agent_interval > 0) {
        label(out, "agent");
        out.print("%d\n", t.trun[n].agent_value);
        label(out, "eff_agent");
        // eff_agent is the load effective_load derives from the agent's reported value.
        out.print("%lld\n", static_cast<long long>(effective_load(t, n, t.trun[n].agent_value)));
    }
    // Names and values side by side, filled from one target_sums call and printed in this order.
    struct {
        const char *name;
        uint64_t value;
    } counters[] = {{"psent", 0}, {"bsent", 0}, {"prcvd", 0}, {"brcvd", 0}};
    TARGETSUMS r = target_sums(t, n);
    counters[0].value = r.psent;
    counters[1].value = r.bsent;
    counters[2].value = r.prcvd;
    counters[3].value = r.brcvd;
    for (const auto &c : counters) {
        label(out, c.name);
        out.print("%llu\n", static_cast<unsigned long long>(c.value));
    }
    BWRATES bw = bw_rates(t, n);
    label(out, "bwin");
    out.print("%u\n", bw.in);
    label(out, "bwout");
    out.print("%u\n", bw.out);
    label(out, "bw");
    out.print("%u\n", bw.total);
}

// For each registry entry naming a valid target number: address, port, network and protocol, then
// status. An operational target reports each configured check as up without looking at its age; a
// down one judges each from the age of its last success against its timeout, and the arp line
// appears only when target_reach_entry finds an entry.
void show_targetregistry(CommandState &t, Out &out) {
    ir_walk(t.target_registry, [&](const IRENTRY &e) {
        int n = e.item;
        if (n < 1 || n > MAX_TARGETS) return;
        int up = target_evaluate(t, n);
        const TARGET &g = t.cfg.targets[n];
        // Read once per entry, so all checks of a target are aged against the same moment.
        unsigned now = uptime_seconds(t);
        auto line = [&](const char *name, const char *value) {
            label(out, name);
            out.put(value);
        };
        auto agent_value = [&] {
            label(out, "agent");
            out.print("%d\n", t.trun[n].agent_value);
            label(out, "eff_agent");
            out.print("%lld\n",
                      static_cast<long long>(effective_load(t, n, t.trun[n].agent_value)));
        };
        out.print("target %d\n", n);
        label(out, "ipaddr");
        address_column(out, g.ipaddr);
        out.put("\n");
        port_line(out, g.port);
        label(out, "network");
        out.print("%d\n", g.network);
        label(out, "protocol");
        out.print("%s\n", protocol_text(g.protocol));
        if (!g.enabled) {
            line("status", "disabled\n");
        } else if (up) {
            line("status", "operational\n");
            line("arp", "up\n");
            if (g.ping_interval > 0) line("ping", "up\n");
            if (g.agent_interval > 0) agent_value();
            if (g.tcpopen_interval > 0) line("tcpopen", "up\n");
        } else {
            auto age = [&](int32_t lastok, int32_t timeout) {
                return check_young(now, lastok, timeout) ? "up\n" : "down\n";
            };
            line("status", "down\n");
            if (const ARPENTRY *a = target_reach_entry(t, g))
                line("arp", target_arp_up(t, a, now) ? "up\n" : "down\n");
            const TARGETHEALTH &c = t.checks[n];
            if (g.ping_interval > 0) line("ping", age(c.ping.last_ok, g.ping_timeout));
            if (g.agent_interval > 0) {
                // While down, a young agent check shows its value; an old one just says down.
                if (check_young(now, c.agent.last_ok, g.agent_timeout))
                    agent_value();
                else
                    line("agent", "down\n");
            }
            if (g.tcpopen_interval > 0) line("tcpopen", age(c.tcpopen.last_ok, g.tcpopen_timeout));
        }
    });
}

// Only one line without an active gateway. Ping and ARP lines appear only for checks with a
// positive interval, reading timeout once the last success is no longer young; trackval only when
// positive.
void show_gateway(CommandState &t, Out &out) {
    GATEWAY &gw = t.cfg.gateway;
    if (!gw.active) {
        out.put("  no gateway specified\n");
        return;
    }
    out.print("       ipaddr: %s\n", ip4_text(gw.ipaddr).c_str());
    out.put(gateway_evaluate(t) ? " total status: operational\n" : " total status: down\n");
    unsigned now = uptime_seconds(t);
    const GATEWAYHEALTH &h = t.gateway;
    if (gw.ping_interval > 0)
        out.put(check_young(now, h.ping.last_ok, gw.ping_timeout) ? "  ping status: up\n"
                                                                  : "  ping status: timeout\n");
    if (gw.arp_interval > 0)
        out.put(check_young(now, h.arp.last_ok, gw.arp_timeout) ? "   arp status: up\n"
                                                                : "   arp status: timeout\n");
    if (gw.trackval > 0) out.print("     trackval: %d\n", gw.trackval);
}

} // namespace trv
