// register, enable, commit, disable, unregister, edit and softdisable: the
// transitions that put networks, servers and targets into service.
#include "trv/command/lifecycle.hpp"

#include "trv/command/check.hpp"
#include "trv/command/command_state.hpp"
#include "trv/command/interpreter.hpp"
#include "trv/common/numbers.hpp"
#include "trv/common/out.hpp"
#include "trv/config/parse.hpp"
#include "trv/config/records.hpp"
#include "trv/engine/arp.hpp"
#include "trv/engine/arphash.hpp"
#include "trv/engine/machash.hpp"
#include "trv/engine/maglev.hpp"
#include "trv/engine/registry.hpp"
#include "trv/health/localaddr.hpp"
#include "trv/health/plugin.hpp"
#include "trv/health/scripts.hpp"
#include "trv/health/verdict.hpp"
#include "trv/vrrp/vrrp.hpp"

#include <vector>

namespace trv {

namespace {

// The values index the RANGES table in in_range, so their order must match the table's rows.
enum Kind { KIND_NONE, KIND_SERVER, KIND_TARGET, KIND_NETWORK };

// Both the singular and the plural word select a kind, each through abbrev_match.
Kind item_kind(const char *w) {
    if (abbrev_match(w, "server") || abbrev_match(w, "servers")) return KIND_SERVER;
    if (abbrev_match(w, "target") || abbrev_match(w, "targets")) return KIND_TARGET;
    if (abbrev_match(w, "network") || abbrev_match(w, "networks")) return KIND_NETWORK;
    return KIND_NONE;
}

// Elements are converted with read_long and kept in list order. The commands act on them in that
// order.
std::vector<long> numbers(const char *list) {
    std::vector<long> v;
    for (const std::string &e : split_list(list)) v.push_back(read_long(e.c_str()));
    return v;
}

// Reports the error of the element and tells whether the list goes on.
bool in_range(CommandState &t, Kind k, long n, Out &out) {
    // Valid indices run from 1 to the kind's maximum, so index 0 always fails; for example,
    // "server 0" reports "server index out of range". The KIND_NONE row has maximum 0, so every
    // index fails it, with an empty message.
    static constexpr struct {
        long max;
        const char *message;
    } RANGES[] = {{0, ""},
                  {MAX_SERVERS, "server index out of range\n"},
                  {MAX_TARGETS, "target index out of range\n"},
                  {MAX_NETWORKS, "network index out of range\n"}};
    if (n >= 1 && n <= RANGES[k].max) return true;
    cmd_fail(t, out, "%s", RANGES[k].message);
    return false;
}

// The MAC of an own address that VRRP may move to the peer.
ETHADDR shared_mac(const CommandState &t, const IP4ADDR &a, bool vrrp) {
    // Under VRRP the address takes the instance's virtual MAC, the value shared with the peer.
    // Otherwise it takes the MAC that own_mac gives for the address.
    return vrrp ? t.vrrp.vrrp_mac : own_mac(a);
}

// Marks the entry that ah_insert returns as an own address (vip), not passive, and belonging to
// network net. Callers pass fix 1 for a network's real address and fix 0 for server and virt
// addresses.
ARPENTRY *own_entry(CommandState &t, const IP4ADDR &a, const ETHADDR &mac, int net, int fix) {
    ARPENTRY *e = ah_insert(t, t.arp, a, mac);
    e->vip = 1;
    e->fix = fix;
    e->psv = 0;
    e->net = net;
    return e;
}

// --- register ---------------------------------------------------------------

bool register_server(CommandState &t, long n, Out &out) {
    // Every port in use is checked before anything changes, so a rejected server leaves the
    // registry untouched.
    SERVER &s = t.cfg.servers[n];
    if (s.registered) {
        cmd_fail(t, out, "server %ld already registered\n", n);
        return false;
    }
    // The second port is skipped when it is 0 and the first port is not. When both are 0, the same
    // key is simply looked up twice.
    for (be16 port : {s.port, s.port2}) {
        if (port == 0 && port != s.port) continue; // no second port
        if (const IRENTRY *e = ir_lookup(t.server_registry, s.ipaddr, port)) {
            cmd_fail(t, out, "rejected, server %d already registered with same parameters\n",
                     e->item);
            return false;
        }
    }
    // One registry key is inserted per port. A server with a second port therefore holds two keys,
    // and unregister_item deletes both.
    s.registered = 1;
    ir_insert(t, t.server_registry, s.ipaddr, s.port, static_cast<int>(n));
    if (s.port2) ir_insert(t, t.server_registry, s.ipaddr, s.port2, static_cast<int>(n));
    return true;
}

bool register_target(CommandState &t, long n, Out &out) {
    // A target holds one registry key, its address and port; a duplicate pair is refused before
    // any state changes.
    TARGET &g = t.cfg.targets[n];
    if (g.registered) {
        cmd_fail(t, out, "target %ld already registered\n", n);
        return false;
    }
    if (const IRENTRY *e = ir_lookup(t.target_registry, g.ipaddr, g.port)) {
        cmd_fail(t, out, "rejected, target %d already registered with same parameters\n", e->item);
        return false;
    }
    g.registered = 1;
    ir_insert(t, t.target_registry, g.ipaddr, g.port, static_cast<int>(n));
    return true;
}

bool register_network(CommandState &t, long n, Out &out) {
    // Networks have no registry keys; registering one only sets its flag and raises
    // registered_networks.
    NETWORK &net = t.cfg.networks[n];
    if (net.registered) {
        cmd_fail(t, out, "network %ld already registered\n", n);
        return false;
    }
    net.registered = 1;
    ++t.cfg.registered_networks;
    return true;
}

// --- enable -----------------------------------------------------------------

void enable_server(CommandState &t, long n, Out &out) {
    SERVER &s = t.cfg.servers[n];
    if (!s.registered) {
        cmd_fail(t, out, "server %ld not registered\n", n);
        return;
    }
    // Enabling a server that is already enabled changes nothing and reports nothing, so a list
    // goes on past it.
    if (s.enabled) return;
    // An address that the OS already holds locally is refused unless P_LOCALDSR is 1.
    if (t.params.get(P_LOCALDSR) != 1 && address_is_local(s.ipaddr)) {
        cmd_fail(t, out, "unable to enable server %ld: ipaddr locally occupied by OS\n", n);
        return;
    }
    // An any address gets no ARP entry at all.
    if (!s.ipaddr.is_any()) {
        int net = network_of(t, s.ipaddr);
        bool vrrp = vrrp_active(t);
        // A `vip` line on the same address stays declared: it still holds the
        // address once the server is disabled, and `save` must write it.
        const ARPENTRY *before = ah_lookup(t.arp, s.ipaddr);
        int32_t vip_line = before && before->vip && before->vis ? 1 : 0;
        ARPENTRY *e = own_entry(t, s.ipaddr, shared_mac(t, s.ipaddr, vrrp), net, 0);
        e->vis = vip_line;
        // The address is announced only without VRRP or as master, so a backup does not claim an
        // address its peer is serving.
        if (!vrrp || t.vrrp.state == VRRP_MASTER) arp_announce_entry(t, *e);
    }
    s.enabled = 1;
    // The round-robin and backup cursors restart at the first entry, or at -1 when there is no
    // entry to pick.
    t.srun[n].rr_next = s.ntargets > 0 ? 0 : -1;
    t.srun[n].backup_next = s.nbackups > 0 ? 0 : -1;
    maglev_update(t, static_cast<int>(n));
    // A failed plugin start is reported, but the server stays enabled and counted.
    if (s.plugin[0] && plugin_start(t, static_cast<int>(n)) < 0)
        cmd_fail(t, out, "problem starting plugin for server %ld", n);
    ++t.server_registry.enabled;
}

void enable_target(CommandState &t, long n, Out &out) {
    TARGET &g = t.cfg.targets[n];
    if (!g.registered) {
        cmd_fail(t, out, "target %ld not registered\n", n);
        return;
    }
    // An address first learned from traffic becomes the target's too: kept
    // resolved and refreshed from now on, starting from the MAC it has.
    ARPENTRY *e = ah_lookup(t.arp, g.ipaddr);
    // Only a missing or passive entry is taken over. An entry that is already an own address keeps
    // its flags, and the target is not recorded in it.
    if (!e || ah_passive(*e)) {
        if (!e) e = ah_insert(t, t.arp, g.ipaddr, ETHADDR{});
        e->vip = e->fix = e->vis = 0;
        e->net = 0;
        e->psv = 0;
        e->tgt_set = 1;
        e->tgt = static_cast<int32_t>(n);
        e->loc = g.loopback ? 1 : 0;
    }
    // Enabling an enabled target again still clears softdisabled and re-evaluates the target. It
    // is counted in the registry only the first time.
    bool was_enabled = g.enabled;
    g.enabled = 1;
    g.softdisabled = 0;
    // Checks start once per target and never in offline mode.
    if (!t.checks[n].started && !t.set.offline) target_checks_start(t, static_cast<int>(n));
    if (!was_enabled) ++t.target_registry.enabled;
    target_evaluate(t, static_cast<int>(n));
}

// The checks of a network in their order; false (after the message) on the
// first that fails.
bool network_valid(CommandState &t, long n, Out &out) {
    const NETWORK &net = t.cfg.networks[n];
    const CONFIG &c = t.cfg;
    bool real = !net.real.is_zero(), virt = !net.virt.is_zero();
    IP4ADDR masked;
    for (int i = 0; i < 4; ++i) masked.b[i] = net.addr.b[i] & net.mask.b[i];
    const char *error = nullptr;
    if (net.addr.is_zero())
        error = "addr of network %ld not specified\n";
    else if (net.mask.is_zero())
        error = "mask of network %ld not specified\n";
    else if (!(masked == net.addr))
        error = "addr of network %ld not a network address\n";
    else if (real && !in_network(net, net.real))
        error = "real of network %ld not in network\n";
    // Only one network may hold the nat outside role (nat 2), and it needs a virt address.
    // Enabling the network that already holds the role passes this check.
    if (!error && virt) {
        if (!in_network(net, net.virt))
            error = "virt of network %ld not in network\n";
        else if (net.virt == net.addr)
            error = "virt in network %ld equal to addr (must be different)\n";
        else if (net.real == net.addr)
            error = "real in network %ld equal to addr (must be different)\n";
        else if (net.nat == 2 && c.nat_outside_network != 0 && c.nat_outside_network != n) {
            cmd_fail(t, out, "another nat outside network already active (%d)\n",
                     c.nat_outside_network);
            return false;
        }
    } else if (!error && net.nat == 2) {
        cmd_fail(t, out, "network virt address required for nat outside network\n");
        return false;
    }
    if (!error && real && virt && net.real == net.virt)
        error = "real in network %ld equal to virt (must be different)\n";
    if (!error && real && address_is_local(net.real))
        error = "unable to enable network %ld: real address locally occupied by OS\n";
    // A local real address is always refused. A local virt address is refused only while
    // P_LOCALVIRT is 0.
    if (!error && virt && t.params.get(P_LOCALVIRT) == 0 && address_is_local(net.virt))
        error = "unable to enable network %ld: virt address locally occupied by OS\n";
    if (!error) return true;
    // Every message kept in error has one %ld, which is filled with the network index.
    cmd_fail(t, out, error, n);
    return false;
}

bool enable_network(CommandState &t, long n, Out &out) {
    NETWORK &net = t.cfg.networks[n];
    if (!net.registered) {
        cmd_fail(t, out, "network %ld not registered\n", n);
        return false;
    }
    // An already enabled network counts as success, so the rest of the list is still enabled.
    if (net.enabled) return true;
    if (!network_valid(t, n, out)) return false;
    ++t.cfg.enabled_networks;
    net.enabled = 1;
    // The nat outside network and its virt address are recorded in the configuration.
    // disable_network clears them again.
    if (net.nat == 2) {
        t.cfg.nat_outside_network = static_cast<int>(n);
        t.cfg.nat_outside_virt = net.virt;
    }
    // The real address gets a fixed entry with the host's MAC and is always announced.
    if (!net.real.is_zero()) {
        net.real_mac = own_mac(net.real);
        arp_announce_entry(t, *own_entry(t, net.real, net.real_mac, static_cast<int>(n), 1));
    }
    // The virt address is shared whenever VRRP is configured, not only while it is active as in
    // enable_server. Its MAC is also added to ownmac, and vrrp_may_announce decides whether to
    // announce it.
    if (!net.virt.is_zero()) {
        bool vrrp = vrrp_configured(t);
        net.virt_mac = shared_mac(t, net.virt, vrrp);
        ARPENTRY *e = own_entry(t, net.virt, net.virt_mac, static_cast<int>(n), 0);
        mh_insert(t, t.ownmac, net.virt_mac, 0);
        if (vrrp_may_announce(t)) arp_announce_entry(t, *e);
    }
    return true;
}

// --- disable ----------------------------------------------------------------

bool disable_server(CommandState &t, long n, Out &out) {
    SERVER &s = t.cfg.servers[n];
    if (!s.registered) {
        cmd_fail(t, out, "server %ld not registered\n", n);
        return false;
    }
    if (!s.enabled) {
        cmd_fail(t, out, "server %ld not enabled\n", n);
        return false;
    }
    // The plugin is stopped before the flag drops. The address is released only after maglev and
    // the counter are updated.
    if (plugin_running(t, static_cast<int>(n))) plugin_stop(t, static_cast<int>(n));
    s.enabled = 0;
    maglev_update(t, static_cast<int>(n));
    --t.server_registry.enabled;
    arp_release_own_address(t, s.ipaddr);
    return true;
}

bool disable_target(CommandState &t, long n, Out &out) {
    TARGET &g = t.cfg.targets[n];
    if (!g.registered) {
        cmd_fail(t, out, "target %ld not registered\n", n);
        return false;
    }
    if (!g.enabled) {
        cmd_fail(t, out, "target %ld not enabled\n", n);
        return false;
    }
    // The flag drops before evaluation, so target_evaluate sees the target as disabled.
    g.enabled = 0;
    --t.target_registry.enabled;
    target_evaluate(t, static_cast<int>(n));
    // The ARP entry is deleted only when no other enabled target uses the same address. This
    // target no longer counts, since its flag is already 0.
    for (int i = 1; i <= MAX_TARGETS; ++i)
        if (t.cfg.targets[i].enabled && t.cfg.targets[i].ipaddr == g.ipaddr) return true;
    ah_delete(t.arp, g.ipaddr);
    return true;
}

void disable_network(CommandState &t, long n) {
    NETWORK &net = t.cfg.networks[n];
    // A network that is not enabled is skipped silently; registration is not checked. Since
    // nothing fails here, cmd_disable never stops on a network.
    if (!net.enabled) return;
    // The instance goes down with its network, while the network still
    // carries its last frames: a master resigns, so its backup takes over
    // at once, and a backup no longer watches a segment it cannot serve.
    if (t.vrrp.network == n && t.vrrp.state != VRRP_INITIALIZE) vrrp_stop(t);
    ah_delete(t.arp, net.real);
    ah_delete(t.arp, net.virt);
    --t.cfg.enabled_networks;
    net.enabled = 0;
    // Clearing the nat outside role lets another network take it.
    if (t.cfg.nat_outside_network == n) {
        t.cfg.nat_outside_network = 0;
        t.cfg.nat_outside_virt = IP4ADDR{};
    }
}

// --- unregister -------------------------------------------------------------

template <class Record>
bool may_unregister(CommandState &t, const Record &r, const char *kind, long n, Out &out) {
    // The enabled check comes first, so an enabled item is refused with the "disable first"
    // message.
    if (r.enabled) {
        cmd_fail(t, out, "cannot unregister enabled %s %ld (disable first)\n", kind, n);
        return false;
    }
    if (!r.registered) {
        cmd_fail(t, out, "%s %ld not registered\n", kind, n);
        return false;
    }
    return true;
}

bool unregister_item(CommandState &t, Kind k, long n, Out &out) {
    switch (k) {
    case KIND_SERVER: {
        SERVER &s = t.cfg.servers[n];
        if (!may_unregister(t, s, "server", n, out)) return false;
        s.registered = 0;
        // The keys deleted here mirror the ones that register_server inserted, including the
        // second port.
        ir_delete(t.server_registry, s.ipaddr, s.port);
        if (s.port2) ir_delete(t.server_registry, s.ipaddr, s.port2);
        return true;
    }
    case KIND_TARGET: {
        TARGET &g = t.cfg.targets[n];
        if (!may_unregister(t, g, "target", n, out)) return false;
        g.registered = 0;
        ir_delete(t.target_registry, g.ipaddr, g.port);
        return true;
    }
    case KIND_NETWORK: {
        NETWORK &net = t.cfg.networks[n];
        if (!may_unregister(t, net, "network", n, out)) return false;
        net.registered = 0;
        --t.cfg.registered_networks;
        return true;
    }
    case KIND_NONE:
        break;
    }
    // KIND_NONE never arrives through kind_of; false stops the list.
    return false;
}

// --- the commands -----------------------------------------------------------

// The item word of a lifecycle line; reports the unknown word.
bool kind_of(CommandState &t, const char *word, Kind &k, Out &out) {
    k = item_kind(word);
    if (k != KIND_NONE) return true;
    cmd_fail(t, out, "unknown subcommand %s (\"network\",\"server\" or \"target\" expected)\n",
             word);
    return false;
}

// cmd_check is given one token, the word "check", as if a plain check line had been typed.
void run_check(CommandState &t, Out &out) {
    char *argv[] = {const_cast<char *>("check"), nullptr};
    cmd_check(t, 1, argv, out);
}

} // namespace

namespace {

// The list stops at the first out-of-range or refused index, and the items before it stay
// registered. For example, with servers 1, 2 and 3 where 2 is already registered, 1 is registered,
// 2 is reported and 3 is never tried.
void register_list(CommandState &t, Kind k, const char *list, Out &out) {
    for (long n : numbers(list)) {
        if (!in_range(t, k, n, out)) return;
        bool ok = k == KIND_SERVER   ? register_server(t, n, out)
                  : k == KIND_TARGET ? register_target(t, n, out)
                                     : register_network(t, n, out);
        if (!ok) return;
    }
}

// Like register_list, this stops at the first failure and keeps the items already unregistered.
void unregister_list(CommandState &t, Kind k, const char *list, Out &out) {
    for (long n : numbers(list)) {
        if (!in_range(t, k, n, out)) return;
        if (!unregister_item(t, k, n, out)) return;
    }
}

} // namespace

void cmd_register(CommandState &t, int, char **argv, Out &out) {
    Kind k;
    // argv[1] is the item word and argv[2] the list of indices.
    if (!kind_of(t, argv[1], k, out)) return;
    register_list(t, k, argv[2], out);
    // The maglev tables follow their servers' registered targets once a
    // line, not once a target: a saved configuration registers its targets
    // after enabling its servers, sixteen to a line.
    if (k == KIND_TARGET) maglev_update_all(t);
}

void cmd_enable(CommandState &t, int, char **argv, Out &out) {
    Kind k;
    if (!kind_of(t, argv[1], k, out)) return;
    // A network error ends the command unchecked; the networks enabled
    // before it serve, and so does the VRRP instance when its network is
    // among them.
    auto network_failed = [&] {
        if (vrrp_active(t)) vrrp_start(t);
    };
    // For servers and targets, an out-of-range index or a refused enable is reported and the list
    // goes on. For networks, the first failure ends the command.
    for (long n : numbers(argv[2])) {
        if (!in_range(t, k, n, out)) {
            if (k == KIND_NETWORK) return network_failed();
            continue;
        }
        if (k == KIND_SERVER)
            enable_server(t, n, out);
        else if (k == KIND_TARGET)
            enable_target(t, n, out);
        else if (!enable_network(t, n, out))
            return network_failed();
    }
    // The check runs once, after the whole list. VRRP starts only after networks, once they are
    // all enabled.
    run_check(t, out);
    if (k == KIND_NETWORK && vrrp_active(t)) vrrp_start(t);
}

void cmd_commit(CommandState &t, int argc, char **argv, Out &out) {
    // Enable runs even when registering stopped part way through. Items that were never registered
    // are then reported by enable one by one.
    cmd_register(t, argc, argv, out);
    cmd_enable(t, argc, argv, out);
}

void cmd_disable(CommandState &t, int, char **argv, Out &out) {
    Kind k;
    if (!kind_of(t, argv[1], k, out)) return;
    // Servers and targets stop at the first error. Networks only stop on an out-of-range index.
    for (long n : numbers(argv[2])) {
        if (!in_range(t, k, n, out)) return;
        if (k == KIND_SERVER) {
            if (!disable_server(t, n, out)) return;
        } else if (k == KIND_TARGET) {
            if (!disable_target(t, n, out)) return;
        } else {
            disable_network(t, n);
        }
    }
}

void cmd_unregister(CommandState &t, int, char **argv, Out &out) {
    Kind k;
    if (!kind_of(t, argv[1], k, out)) return;
    unregister_list(t, k, argv[2], out);
    if (k == KIND_TARGET) maglev_update_all(t);
}

void cmd_edit(CommandState &t, int argc, char **argv, Out &out) {
    // Unregister runs even when disable reported an error. For example, a server that is
    // registered but not enabled is reported as "not enabled" and is then unregistered.
    cmd_disable(t, argc, argv, out);
    cmd_unregister(t, argc, argv, out);
}

void cmd_softdisable(CommandState &t, int, char **argv, Out &out) {
    // Only targets have this form. Any other item word, networks and servers included, is refused.
    if (item_kind(argv[1]) != KIND_TARGET) {
        cmd_fail(t, out, "unknown subcommand %s (\"target\" expected)\n", argv[1]);
        return;
    }
    for (long n : numbers(argv[2])) {
        if (!in_range(t, KIND_TARGET, n, out)) return;
        TARGET &g = t.cfg.targets[n];
        if (!g.registered) {
            cmd_fail(t, out, "target %ld not registered\n", n);
            return;
        }
        if (!g.enabled) {
            cmd_fail(t, out, "target %ld not enabled\n", n);
            return;
        }
        // Only the flag is set; counters, checks and evaluation stay as they are. enable_target
        // clears the flag again.
        g.softdisabled = 1;
    }
}

} // namespace trv
