// `network <n> ...`: the networks the balancer takes part in.
#include "trv/command/command_state.hpp"
#include "trv/command/interpreter.hpp"
#include "trv/command/item_cmds.hpp"
#include "trv/common/numbers.hpp"
#include "trv/common/out.hpp"
#include "trv/config/parse.hpp"
#include "trv/engine/interfaces.hpp"

#include <cstring>

namespace trv {

namespace {

using Sub = void (*)(CommandState &t, NETWORK &net, const char *v, Out &out);

// Shared by the four address subcommands, which differ only in their message; the message goes
// through "%s", so no character in it is read as a format.
void address(CommandState &t, IP4ADDR &field, const char *v, const char *error, Out &out) {
    if (!parse_ip4(v, field)) cmd_fail(t, out, "%s", error);
}

void sub_addr(CommandState &t, NETWORK &net, const char *v, Out &out) {
    address(t, net.addr, v, "invalid network address specification\n", out);
}
void sub_mask(CommandState &t, NETWORK &net, const char *v, Out &out) {
    address(t, net.mask, v, "invalid mask specification\n", out);
}
void sub_real(CommandState &t, NETWORK &net, const char *v, Out &out) {
    address(t, net.real, v, "invalid real address specification\n", out);
}
void sub_virt(CommandState &t, NETWORK &net, const char *v, Out &out) {
    address(t, net.virt, v, "invalid virtual address specification\n", out);
}

void sub_nat(CommandState &t, NETWORK &net, const char *v, Out &out) {
    static constexpr struct {
        const char *word;
        int32_t mode;
    } MODES[] = {{"none", 0}, {"off", 0}, {"default", 0}, {"inside", 1}, {"outside", 2}};
    // The first word that v abbreviates sets the mode: none, off and default all give 0, inside
    // gives 1 and outside gives 2.
    for (const auto &m : MODES)
        if (abbrev_match(v, m.word)) {
            net.nat = m.mode;
            return;
        }
    cmd_fail(t, out, "invalid nat specifier\n");
}

void sub_name(CommandState &t, NETWORK &net, const char *v, Out &out) {
    item_text(t, net.name, v, out);
}

void sub_interfaces(CommandState &t, NETWORK &net, const char *v, Out &out) {
    // The set is cleared before parsing, so the new list replaces the old one. An unknown name
    // part-way through leaves only the names before it marked.
    memset(net.interfaces, 0, sizeof net.interfaces);
    if (abbrev_match(v, "none")) return;
    for (const std::string &name : split_list(v)) {
        int index = if_find(t, name.c_str());
        // A name counts only when it resolves to a slot of kind IF_NETWORK. In "a,b", if b is not
        // such a slot, the command fails at b after a is already marked.
        if (index < 0 || t.ifs.slots[index].kind != IF_NETWORK) {
            cmd_fail(t, out, "unknown interface %s\n", name.c_str());
            return;
        }
        // interfaces holds one flag per interface slot, indexed like t.ifs.slots.
        net.interfaces[index] = 1;
    }
}

struct Subcommand {
    const char *word;
    Sub fn;
};

// Tried in order, and the first word that argv[2] abbreviates wins; interface and interfaces lead
// to the same handler.
constexpr Subcommand NETWORK_SUBS[] = {
    {"addr", sub_addr},
    {"mask", sub_mask},
    {"real", sub_real},
    {"virt", sub_virt},
    {"nat", sub_nat},
    {"name", sub_name},
    {"interface", sub_interfaces},
    {"interfaces", sub_interfaces},
};

} // namespace

void cmd_network(CommandState &t, int argc, char **argv, Out &out) {
    long n = read_long(argv[1]);
    // Indexes start at 1, so networks[0] is never reached through this command.
    if (n < 1 || n > MAX_NETWORKS) {
        cmd_fail(t, out, "network index out of range\n");
        return;
    }
    if (argc == 3) { // the braces are accepted whatever the network's state
        item_braces(t, argv, out);
        return;
    }
    NETWORK &net = t.cfg.networks[n];
    // The check comes after the braces form, so braces are accepted on an enabled network, but any
    // field change is refused until it is disabled.
    if (net.enabled) {
        cmd_fail(t, out, "editing not allowed in enabled state\n");
        return;
    }
    for (const auto &sub : NETWORK_SUBS)
        if (abbrev_match(argv[2], sub.word)) {
            sub.fn(t, net, argv[3], out);
            return;
        }
    cmd_fail(t, out, "unknown network subcommand %s\n", argv[2]);
}

} // namespace trv
