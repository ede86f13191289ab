// The commands of the engine's tables and interfaces.
#include "trv/engine/commands.hpp"

#include "trv/common/reply.hpp"
#include "trv/config/parse.hpp"
#include "trv/config/records.hpp"
#include "trv/engine/arp.hpp"
#include "trv/engine/arphash.hpp"
#include "trv/engine/dump.hpp"
#include "trv/engine/engine_state.hpp"
#include "trv/engine/interfaces.hpp"
#include "trv/engine/l2switch.hpp"
#include "trv/engine/machash.hpp"

#include <cstring>

namespace trv {

namespace {

// On a parse failure the error goes through cmd_fail and the caller returns.
bool address_arg(EngineState &t, const char *v, IP4ADDR &a, Out &out) {
    if (parse_ip4(v, a)) return true;
    cmd_fail(t, out, "invalid ip4-address %s\n", v);
    return false;
}

void cmd_arp(EngineState &t, int, char **argv, Out &out) {
    IP4ADDR a;
    if (!address_arg(t, argv[1], a, out)) return;
    // A declared next hop starts with a zero MAC. Clearing psv lets it be requested and refreshed,
    // and takes it out of ah_passive, so ah_learn never evicts it.
    ARPENTRY *e = ah_insert(t, t.arp, a, ETHADDR{});
    e->vis = 1;
    e->psv = 0;
}

// `no arp` and `no vip` both forget the address, whatever kind of entry it is,
// unless an enabled server, a translation or a network still serves on it:
// then only the line's declaration goes.
void cmd_no_arp(EngineState &t, int, char **argv, Out &out) {
    IP4ADDR a;
    if (!address_arg(t, argv[1], a, out)) return;
    ARPENTRY *e = ah_lookup(t.arp, a);
    // Only own addresses survive; a declared next hop is always deleted.
    if (e && e->vip && arp_own_address_claimed(t, a)) {
        e->vis = 0;
        return;
    }
    ah_delete(t.arp, a);
}

void cmd_vip(EngineState &t, int, char **argv, Out &out) {
    IP4ADDR a;
    if (!address_arg(t, argv[1], a, out)) return;
    // arp_own_address gives null when no enabled network contains the address.
    if (!arp_own_address(t, a, 1)) cmd_fail(t, out, "no network for %s\n", argv[1]);
}

void cmd_interface(EngineState &t, int, char **argv, Out &out) {
    const char *name = argv[1];
    // A colon in the name marks a sub-interface.
    if (strchr(name, ':')) {
        cmd_fail(t, out, "sub-interface %s not permitted, use main interface\n", name);
        return;
    }
    if (!if_attach(t, name)) {
        cmd_fail(t, out, "cannot open interface %s (already active ?)\n", name);
        return;
    }
    out.print("interface %s successfully attached\n", name);
}

void cmd_no_interface(EngineState &t, int, char **argv, Out &out) {
    const char *name = argv[1];
    int index = if_find(t, name);
    // The name must resolve to a slot of network kind.
    if (index < 0 || t.ifs.slots[index].kind != IF_NETWORK) {
        cmd_fail(t, out, "interface %s is not attached\n", name);
        return;
    }
    // Refused while any registered network (numbered 1 to MAX_NETWORKS) uses the slot.
    for (int n = 1; n <= MAX_NETWORKS; ++n) {
        const NETWORK &net = t.cfg.networks[n];
        if (net.registered && net.interfaces[index]) {
            cmd_fail(t, out, "cannot detach interface %s (referenced by network %d)\n", name, n);
            return;
        }
    }
    // Unregistered networks are cleared too, so an interface attached later in this slot inherits
    // no membership.
    for (int n = 1; n <= MAX_NETWORKS; ++n) t.cfg.networks[n].interfaces[index] = 0;
    INTERFACE &s = t.ifs.slots[index];
    // The dump, the MAC table's entries for the slot and the slot itself are released in that
    // order, so nothing refers to the index once it can be reused.
    if (dump_running(s)) dump_close(t, s);
    s.dump_directory[0] = '\0';
    mh_forget_interface(t.mac, index);
    if_release(t, index);
    out.print("interface %s successfully detached\n", name);
}

void cmd_l2switch(EngineState &t, int, char **, Out &) {
    t.l2switch = 1;
}
void cmd_no_l2switch(EngineState &t, int, char **, Out &) {
    t.l2switch = 0;
}

// `vip` and `arp` share one `no` handler.
constexpr COMMAND<EngineState> COMMANDS[] = {
    {"arp", 2, cmd_arp, cmd_no_arp},
    {"interface", 2, cmd_interface, cmd_no_interface},
    {"l2switch", 1, cmd_l2switch, cmd_no_l2switch},
    {"vip", 2, cmd_vip, cmd_no_arp},
};

} // namespace

std::span<const COMMAND<EngineState>> engine_commands() {
    return COMMANDS;
}

} // namespace trv
