// `gateway ...` and `route ...`: the default gateway and the static routes.
#include "trv/command/command_state.hpp"
#include "trv/command/interpreter.hpp"
#include "trv/command/item_cmds.hpp"
#include "trv/common/numbers.hpp"
#include "trv/common/out.hpp"
#include "trv/config/parse.hpp"
#include "trv/config/records.hpp"
#include "trv/engine/arphash.hpp"

#include <algorithm>
#include <cstring>

namespace trv {

namespace {

// An address the balancer must keep resolved: a fresh entry, no flags.
ARPENTRY *resolve_entry(CommandState &t, const IP4ADDR &a, int net) {
    // The entry is inserted with a default-constructed Ethernet address. Its four flags are then
    // cleared and the network number recorded.
    ARPENTRY *e = ah_insert(t, t.arp, a, ETHADDR{});
    e->vip = e->fix = e->vis = e->psv = 0;
    e->net = net;
    return e;
}

// Parses and stores the address, then requires a configured network to contain it (network_of
// returns 0 otherwise). Only then is an ARP entry created and the gateway marked active.
void gateway_ipaddr(CommandState &t, const char *v, Out &out) {
    GATEWAY &gw = t.cfg.gateway;
    IP4ADDR a;
    if (!parse_ip4(v, a)) {
        cmd_fail(t, out, "invalid gateway IP address\n");
        return;
    }
    gw.ipaddr = a;
    int net = network_of(t, a);
    if (net == 0) {
        cmd_fail(t, out, "gateway address not directly reachable\n");
        return;
    }
    // An ARP entry that already exists is left untouched, whereas cmd_route resets its next hop's
    // entry every time.
    if (!ah_lookup(t.arp, a)) resolve_entry(t, a, net);
    gw.active = 1;
}

// `off`/`disable` or "<interval>,<timeout>" of the gateway's ARP and ping
// checks; unlike a target's, the timeout may equal the interval.
void gateway_check(CommandState &t, const char *v, const char *what, int32_t &interval,
                   int32_t &timeout, CHECK &check, Out &out) {
    // abbrev_match accepts any prefix, so "o", "of", "d" and "dis" all set both values to 0.
    if (abbrev_match(v, "off") || abbrev_match(v, "disable")) {
        interval = timeout = 0;
        check.next_due = 0;
        return;
    }
    // At least two comma-separated values are needed; any after the second are ignored.
    auto list = split_list(v);
    if (list.size() < 2) {
        cmd_fail(t, out, "syntax error at gateway \"%s\"\n", what);
        return;
    }
    long iv = read_long(list[0].c_str()), to = read_long(list[1].c_str());
    // "5,10" and "5,5" pass, while "10,5" fails because its timeout is shorter than its interval.
    // Text without digits reads as 0 and fails, and values above INT32_MAX fail before the
    // narrowing casts.
    if (iv <= 0 || to <= 0 || to < iv || iv > INT32_MAX || to > INT32_MAX) {
        cmd_fail(t, out, "value range error at gateway \"%s\" values\n", what);
        return;
    }
    timeout = static_cast<int32_t>(to);
    interval = static_cast<int32_t>(iv);
    // Accepting new values also resets the check's runtime schedule fields.
    check.next_due = 0;
    check.last_ok = 0;
}

} // namespace

// Dispatches on the token count: one token does nothing, two take the brace words or the older
// `gateway <ip4>` form, and three take `gateway <sub> <value>`. The subcommand is matched as a
// prefix in the order below, so "a" selects arp rather than alert.
void cmd_gateway(CommandState &t, int argc, char **argv, Out &out) {
    GATEWAY &gw = t.cfg.gateway;
    if (argc == 1) return; // exists so that `no gateway` is accepted
    if (argc == 2) {
        IP4ADDR a;
        // The braces open and close a block through block_set and block_clear, naming the command
        // word.
        if (abbrev_match(argv[1], "{"))
            block_set(t, argv[0], "");
        else if (abbrev_match(argv[1], "}"))
            block_clear(t);
        else if (parse_ip4(argv[1], a))
            gateway_ipaddr(t, argv[1], out);
        else
            cmd_fail(t, out, "syntax error\n");
        return;
    }
    const char *sub = argv[1], *v = argv[2];
    if (abbrev_match(sub, "ipaddr")) {
        gateway_ipaddr(t, v, out);
    } else if (abbrev_match(sub, "arp")) {
        gateway_check(t, v, "arp", gw.arp_interval, gw.arp_timeout, t.gateway.arp, out);
    } else if (abbrev_match(sub, "ping")) {
        gateway_check(t, v, "ping", gw.ping_interval, gw.ping_timeout, t.gateway.ping, out);
    } else if (abbrev_match(sub, "trackval")) {
        // Accepts 0..254, so "255" and "-1" are refused.
        long n = read_long(v); // `default` and text without digits read as 0
        if (n < 0 || n > 254)
            cmd_fail(t, out, "invalid trackval value\n");
        else
            gw.trackval = static_cast<int32_t>(n);
    } else if (abbrev_match(sub, "alert")) {
        cmd_store_text(t, gw.alert, v, out);
    } else if (abbrev_match(sub, "upalert")) {
        cmd_store_text(t, gw.upalert, v, out);
    } else {
        cmd_fail(t, out, "invalid gateway subcommand\n");
    }
}

// Only the ARP entry and the active flag change; the stored address and the check settings remain.
void cmd_no_gateway(CommandState &t, int, char **, Out &out) {
    GATEWAY &gw = t.cfg.gateway;
    if (!gw.active) {
        cmd_fail(t, out, "gateway already inactive\n");
        return;
    }
    ah_delete(t.arp, gw.ipaddr);
    gw.active = 0;
}

namespace {

// Three addresses of a route line; false after the error.
bool route_words(CommandState &t, char **argv, ROUTE &r, Out &out) {
    // The first bad word is reported, and the words after it are not examined.
    if (!parse_ip4(argv[1], r.addr)) {
        cmd_fail(t, out, "invalid address\n");
    } else if (!parse_ip4(argv[2], r.mask)) {
        cmd_fail(t, out, "invalid mask\n");
    } else if (!parse_ip4(argv[3], r.gateway)) {
        cmd_fail(t, out, "invalid destination address\n");
    } else {
        return true;
    }
    return false;
}

// Descending by mask, then destination, byte by byte: longer masks first.
bool route_before(const ROUTE &a, const ROUTE &b) {
    // memcmp orders the bytes from b[0]. A mask with bytes 255,255,255,0 therefore sorts before
    // 255,255,0,0, and equal masks fall back to the destination, higher first.
    int c = memcmp(a.mask.b, b.mask.b, 4);
    if (c == 0) c = memcmp(a.addr.b, b.addr.b, 4);
    return c > 0;
}

} // namespace

void cmd_route(CommandState &t, int argc, char **argv, Out &out) {
    CONFIG &c = t.cfg;
    if (argc == 2) {
        block_word(t, argv[0], argv[1], out);
        return;
    }
    ROUTE r;
    if (!route_words(t, argv, r, out)) return;
    if (c.nroutes >= MAX_ROUTES) {
        cmd_fail(t, out, "maximum number of routing entries reached\n");
        return;
    }
    // The next hop must lie in a directly configured network.
    int net = network_of(t, r.gateway);
    if (net == 0) {
        cmd_fail(t, out, "gateway address not directly reachable\n");
        return;
    }
    ROUTE *end = c.routes + c.nroutes;
    // Mask and destination identify a route: a repeated pair only replaces its gateway, so the
    // table never holds that pair twice.
    ROUTE *same = std::find_if(
        c.routes, end, [&](const ROUTE &x) { return x.mask == r.mask && x.addr == r.addr; });
    if (same != end)
        same->gateway = r.gateway;
    else
        c.routes[c.nroutes++] = r;
    // Sorting after every change keeps the routes in route_before order.
    std::stable_sort(c.routes, c.routes + c.nroutes, route_before);
    // The next hop is resolved again from scratch, even when already known.
    resolve_entry(t, r.gateway, net);
}

void cmd_no_route(CommandState &t, int, char **argv, Out &out) {
    CONFIG &c = t.cfg;
    ROUTE r;
    if (!route_words(t, argv, r, out)) return;
    if (c.nroutes == 0) {
        cmd_fail(t, out, "routingtable is already empty\n");
        return;
    }
    ROUTE *end = c.routes + c.nroutes;
    // Removal needs all three addresses to match, the gateway included.
    ROUTE *hit = std::find_if(c.routes, end, [&](const ROUTE &x) {
        return x.mask == r.mask && x.addr == r.addr && x.gateway == r.gateway;
    });
    if (hit == end) {
        cmd_fail(t, out, "entry not found\n");
        return;
    }
    // Shifting the tail down by one keeps the remaining routes in their sorted order.
    std::copy(hit + 1, end, hit);
    --c.nroutes;
}

} // namespace trv
