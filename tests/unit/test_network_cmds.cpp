// Network, gateway and route commands.
#include "fixture.hpp"
#include "trv/config/parse.hpp"
#include "trv/engine/arphash.hpp"

#include <gtest/gtest.h>
#include <string>

using trv::test::Daemon;

namespace {

// Builds the output an error line gives: two spaces, "ERROR: ", the message and a newline. An
// empty message gives "", the output of a command that succeeded.
std::string err(const char *msg) {
    return *msg ? std::string("  ERROR: ") + msg + "\n" : "";
}

// A failed parse marks the test failed but does not stop it, and `a` is returned anyway.
trv::IP4ADDR ip(const char *s) {
    trv::IP4ADDR a;
    EXPECT_TRUE(trv::parse_ip4(s, a)) << s;
    return a;
}

// Network 1 (10.0.0.0/24) enabled directly in the record, as the lifecycle
// would leave it, so that addresses in it are "directly reachable".
void enabled_network(Daemon &d) {
    trv::NETWORK &n = d.t().cfg.networks[1];
    n.addr = ip("10.0.0.0");
    n.mask = ip("255.255.255.0");
    n.registered = n.enabled = 1;
}

TEST(NetworkCommand, SubcommandsAndMessages) {
    Daemon d;
    int eth0 = d.fake_interface("eth0");
    struct Case {
        const char *line;
        const char *error;
    };
    // All cases run in order on one daemon. Index 0 and index 11 are both rejected. The interface
    // case sets eth0 before it fails on "bogus".
    const Case cases[] = {
        {"network 11 addr 10.0.0.0", "network index out of range"},
        {"network 0 addr 10.0.0.0", "network index out of range"},
        {"network 1 x", "argument error"},
        {"network 1 addr 10.0.0", "invalid network address specification"},
        {"network 1 mask 255.255.255.256", "invalid mask specification"},
        {"network 1 real x", "invalid real address specification"},
        {"network 1 virt \"\"", "invalid virtual address specification"},
        {"network 1 nat sideways", "invalid nat specifier"},
        {"network 1 frobnicate 1", "unknown network subcommand frobnicate"},
        {"network 1 interface eth0,bogus", "unknown interface bogus"},
        {"network 1 addr 10.0.0.0", ""},
        {"network 1 n o", ""}, // nat before name: "n" is nat, "o" is off
    };
    for (const auto &c : cases) EXPECT_EQ(d.out(c.line), err(c.error)) << c.line;
    const trv::NETWORK &n = d.t().cfg.networks[1];
    EXPECT_EQ(n.interfaces[eth0], 1); // set before the unknown name stays
    EXPECT_EQ(n.addr, ip("10.0.0.0"));
    EXPECT_EQ(d.out("network 1 nat outside"), "");
    // "outside" is stored as nat value 2.
    EXPECT_EQ(n.nat, 2);
    // "none" clears the flag for eth0.
    EXPECT_EQ(d.out("network 1 interface none"), "");
    EXPECT_EQ(n.interfaces[eth0], 0);
}

TEST(NetworkCommand, EnabledNetworkOnlyTakesBraces) {
    Daemon d;
    enabled_network(d);
    // d.run returns output plus prompt. "trv+ " marks an open block and "trv# " the top level.
    // Inside the block, each subcommand is refused while the network is enabled.
    EXPECT_EQ(d.run("network 1 {"), "trv+ ");
    EXPECT_EQ(d.run("name lan"), "  ERROR: editing not allowed in enabled state\ntrv+ ");
    EXPECT_EQ(d.run("}"), "trv# ");
}

TEST(GatewayCommand, AddressChecksAndRemoval) {
    Daemon d;
    const trv::GATEWAY &gw = d.t().cfg.gateway;
    EXPECT_EQ(d.out("gateway bogus"), err("syntax error"));
    EXPECT_EQ(d.out("gateway ipaddr 10.0.0"), err("invalid gateway IP address"));
    EXPECT_EQ(d.out("gateway 10.0.0.1"), err("gateway address not directly reachable"));
    EXPECT_EQ(gw.ipaddr, ip("10.0.0.1")); // stored although not reachable
    EXPECT_EQ(gw.active, 0);
    EXPECT_EQ(d.out("no gateway"), err("gateway already inactive"));

    enabled_network(d);
    // Once network 1 covers it, the same address activates the gateway. It also adds an ARP entry
    // tied to network 1 with psv 0, which "no gateway" removes again.
    EXPECT_EQ(d.out("gateway 10.0.0.1"), "");
    EXPECT_EQ(gw.active, 1);
    const trv::ARPENTRY *e = trv::ah_lookup(d.t().arp, ip("10.0.0.1"));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->net, 1);
    EXPECT_EQ(e->psv, 0);
    EXPECT_EQ(d.out("no gateway"), "");
    EXPECT_EQ(trv::ah_lookup(d.t().arp, ip("10.0.0.1")), nullptr);
    EXPECT_EQ(d.out("no gateway"), err("gateway already inactive"));
    // Setting the address through "ipaddr" also activates the gateway.
    EXPECT_EQ(d.out("gateway ipaddr 10.0.0.2"), "");
    EXPECT_EQ(gw.active, 1);
}

TEST(GatewayCommand, Checks) {
    Daemon d;
    const trv::GATEWAY &gw = d.t().cfg.gateway;
    struct Case {
        const char *line;
        const char *error;
    };
    // For "arp", 5,5 passes while 5,4 and 0,5 are range errors. The "d" value of trackval is
    // accepted while 255 is not.
    const Case cases[] = {
        {"gateway arp 5,5", ""},
        {"gateway arp 5,4", "value range error at gateway \"arp\" values"},
        {"gateway arp 0,5", "value range error at gateway \"arp\" values"},
        {"gateway arp 5", "syntax error at gateway \"arp\""},
        {"gateway ping 2,6", ""},
        {"gateway ping x", "syntax error at gateway \"ping\""},
        {"gateway trackval 255", "invalid trackval value"},
        {"gateway trackval d", ""},
        {"gateway upalert \"logger gw up\"", ""},
        {"gateway bogus 1", "invalid gateway subcommand"},
    };
    for (const auto &c : cases) EXPECT_EQ(d.out(c.line), err(c.error)) << c.line;
    EXPECT_EQ(gw.arp_interval, 5);
    EXPECT_EQ(gw.ping_timeout, 6);
    // The quotes around the upalert command are not stored.
    EXPECT_EQ(std::string(gw.upalert), "logger gw up");
    d.run("gateway ping off");
    EXPECT_EQ(gw.ping_interval, 0);
    EXPECT_EQ(gw.ping_timeout, 0); // unlike a target's, the timeout goes too
}

TEST(RouteCommand, OrderLimitAndRemoval) {
    Daemon d;
    enabled_network(d);
    const trv::CONFIG &c = d.t().cfg;
    EXPECT_EQ(d.out("route 10.0.0 255.0.0.0 10.0.0.1"), err("invalid address"));
    EXPECT_EQ(d.out("route 10.0.0.0 255.0.0 10.0.0.1"), err("invalid mask"));
    EXPECT_EQ(d.out("route 10.0.0.0 255.0.0.0 x"), err("invalid destination address"));
    EXPECT_EQ(d.out("route 172.16.0.0 255.255.0.0 192.168.1.1"),
              err("gateway address not directly reachable"));
    EXPECT_EQ(d.out("route x"), err("argument error"));
    EXPECT_EQ(d.out("no route 1.0.0.0 255.0.0.0 10.0.0.1"), err("routingtable is already empty"));

    d.run("route 20.0.0.0 255.0.0.0 10.0.0.1");
    d.run("route 20.1.0.0 255.255.0.0 10.0.0.2");
    d.run("route 30.1.0.0 255.255.0.0 10.0.0.3");
    ASSERT_EQ(c.nroutes, 3);
    // longer masks first, then the higher destination
    EXPECT_EQ(c.routes[0].addr, ip("30.1.0.0"));
    EXPECT_EQ(c.routes[1].addr, ip("20.1.0.0"));
    EXPECT_EQ(c.routes[2].addr, ip("20.0.0.0"));
    // the same destination and mask replaces the next hop
    d.run("route 20.0.0.0 255.0.0.0 10.0.0.9");
    EXPECT_EQ(c.nroutes, 3);
    EXPECT_EQ(c.routes[2].gateway, ip("10.0.0.9"));
    ASSERT_NE(trv::ah_lookup(d.t().arp, ip("10.0.0.9")), nullptr);

    EXPECT_EQ(d.out("no route 20.0.0.0 255.0.0.0 10.0.0.1"), err("entry not found"));
    EXPECT_EQ(d.out("no route 20.1.0.0 255.255.0.0 10.0.0.2"), "");
    EXPECT_EQ(c.nroutes, 2);
    EXPECT_EQ(c.routes[1].addr, ip("20.0.0.0"));

    // Adds 40.i.0.0/16 routes until the table holds MAX_ROUTES.
    for (int i = 0; c.nroutes < trv::MAX_ROUTES; ++i)
        d.run("route 40." + std::to_string(i) + ".0.0 255.255.0.0 10.0.0.1");
    EXPECT_EQ(d.out("route 50.0.0.0 255.0.0.0 10.0.0.1"),
              err("maximum number of routing entries reached"));
    // also a route that exists and would only be replaced
    EXPECT_EQ(d.out("route 20.0.0.0 255.0.0.0 10.0.0.5"),
              err("maximum number of routing entries reached"));
}

TEST(RouteCommand, Block) {
    Daemon d;
    enabled_network(d);
    // Inside "route {", each line is a route without the keyword, and "}" returns to the top-level
    // prompt.
    EXPECT_EQ(d.run("route {"), "trv+ ");
    EXPECT_EQ(d.run("20.0.0.0 255.0.0.0 10.0.0.1"), "trv+ ");
    EXPECT_EQ(d.run("}"), "trv# ");
    EXPECT_EQ(d.t().cfg.nroutes, 1);
}

} // namespace
