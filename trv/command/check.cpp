#include "trv/command/check.hpp"

#include "trv/command/command_state.hpp"
#include "trv/command/interpreter.hpp"
#include "trv/common/out.hpp"
#include "trv/config/records.hpp"
#include "trv/engine/arp.hpp"
#include "trv/engine/arphash.hpp"

namespace trv {

namespace {

// A target named by a server: its own number when only this server names it,
// -1 when several enabled servers do.
void claim(TARGET &g, int server) {
    g.server = (g.server == 0 || g.server == server) ? server : -1;
}

bool has_health_check(const TARGET &g) {
    return g.ping_interval > 0 || g.tcpopen_interval > 0 || g.agent_interval > 0 ||
           (g.script[0] != '\0' && g.script_interval > 0);
}

} // namespace

// Advice, never a refusal: every finding is printed as an error line of the
// command that ran the check, and the derived fields are recomputed.
void cmd_check(CommandState &t, int, char **, Out &out) {
    CONFIG &c = t.cfg;
    ah_walk(t.arp, [&](const ARPENTRY &e) { arp_probe_entry(t, e); });

    for (int n = 1; n <= MAX_TARGETS; ++n) {
        c.targets[n].server = 0;
        c.targets[n].network = network_of(t, c.targets[n].ipaddr);
    }

    for (int s = 1; s <= MAX_SERVERS; ++s) {
        SERVER &srv = c.servers[s];
        if (!srv.enabled) continue;
        srv.network = network_of(t, srv.ipaddr);
        if (!srv.ipaddr.is_any() && srv.network == 0)
            cmd_fail(t, out, "WARNING: server %d has no matching network\n", s);
        if (srv.port2 != 0 && srv.portrel == 1)
            cmd_fail(t, out, "WARNING: server %d not functional with 2 ports and portrel\n", s);
        for (int i = 0; i < srv.ntargets; ++i) {
            int n = srv.targets[i];
            TARGET &g = c.targets[n];
            if (!t.interp.config_loading && !g.registered)
                cmd_fail(t, out, "WARNING: server %d references unregistered target %d\n", s, n);
            claim(g, s);
            if (srv.port2 != 0 && g.port != 0)
                cmd_fail(t, out,
                         "WARNING: server %d not functional with 2 ports and port specific "
                         "target %d\n",
                         s, n);
            // The client's datagram reaches such a target unchanged.
            if (g.port != 0 && g.port != srv.port && (g.dsr == 1 || g.ipip == 1))
                cmd_fail(t, out,
                         "WARNING: port translation from server %d to target %d not working "
                         "with %s enabled\n",
                         s, n, g.ipip == 1 ? "ipip" : "dsr");
        }
        for (int i = 0; i < srv.nbackups; ++i) {
            int n = srv.backups[i];
            if (!t.interp.config_loading && !c.targets[n].registered)
                cmd_fail(t, out, "WARNING: server %d references unregistered backup %d\n", s, n);
            claim(c.targets[n], s);
        }
    }

    for (int n = 1; n <= MAX_TARGETS; ++n) {
        const TARGET &g = c.targets[n];
        if (!g.enabled) continue;
        if (g.server == 0)
            cmd_fail(t, out, "WARNING: target %d in enabled state but not referenced\n", n);
        if (g.ipip == 1 && g.dsr == 1)
            cmd_fail(t, out, "WARNING: target %d has dsr and ipip enabled, ipip is used\n", n);
        // An IP-in-IP target may lie beyond a router: it needs a way there,
        // and an own address in the network of the next hop to send from.
        int way = g.network;
        if (g.ipip == 1 && way == 0) {
            IP4ADDR hop = route_next_hop(t, g.ipaddr, way);
            if (hop.is_zero()) way = 0;
        }
        if (way == 0)
            cmd_fail(t, out,
                     g.ipip == 1 ? "WARNING: target %d has no matching network, route or gateway\n"
                                 : "WARNING: target %d has no matching network\n",
                     n);
        else if (c.networks[way].real.is_zero())
            cmd_fail(t, out, "WARNING: network %d needs a \"real\" address to reach target %d\n",
                     way, n);
        if (!has_health_check(g))
            cmd_fail(t, out, "WARNING: target %d has no associated health check\n", n);
    }
}

} // namespace trv
