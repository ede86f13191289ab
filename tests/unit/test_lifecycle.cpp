// register, enable, commit, disable, unregister, edit and softdisable, and
// the configuration check that follows enabling.
#include "fixture.hpp"
#include "trv/config/parse.hpp"
#include "trv/engine/arphash.hpp"
#include "trv/engine/machash.hpp"

#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

using trv::test::Daemon;

namespace {

std::string err(const std::string &msg) {
    return msg.empty() ? "" : "  ERROR: " + msg + "\n";
}

trv::IP4ADDR ip(const char *s) {
    trv::IP4ADDR a;
    EXPECT_TRUE(trv::parse_ip4(s, a)) << s;
    return a;
}

// The test networks use documentation ranges that no host interface holds.
class Lifecycle : public ::testing::Test {
  protected:
    void SetUp() override {
        eth = d.fake_interface("eth1", &peer);
        for (const char *line : {"network 1 addr 198.51.100.0", "network 1 mask 255.255.255.0",
                                 "network 1 real 198.51.100.2", "network 1 virt 198.51.100.1",
                                 "network 1 interface eth1"})
            ASSERT_EQ(d.out(line), "") << line;
    }
    void server(int n, const char *addr, const char *port) {
        d.run("server " + std::to_string(n) + " ipaddr " + addr);
        d.run("server " + std::to_string(n) + " port " + port);
    }
    void target(int n, const char *addr) {
        d.run("target " + std::to_string(n) + " ipaddr " + addr);
        d.run("target " + std::to_string(n) + " ping 5,10");
    }
    // The frames the daemon sent on eth1 since the last look.
    std::vector<std::string> sent() {
        std::vector<std::string> frames;
        char buf[2048];
        for (ssize_t n; (n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
            frames.emplace_back(buf, static_cast<size_t>(n));
        return frames;
    }

    Daemon d;
    int eth = -1, peer = -1;
};

TEST_F(Lifecycle, EnablingANetworkAnnouncesItsAddresses) {
    EXPECT_EQ(d.out("enable network 1"), err("network 1 not registered"));
    EXPECT_EQ(d.out("commit network 1"), "");
    const trv::NETWORK &n = d.t().cfg.networks[1];
    EXPECT_EQ(n.enabled, 1);
    EXPECT_EQ(d.t().cfg.enabled_networks, 1);
    const trv::ARPENTRY *real = trv::ah_lookup(d.t().arp, ip("198.51.100.2"));
    ASSERT_NE(real, nullptr);
    EXPECT_EQ(real->fix, 1);
    EXPECT_EQ(real->vip, 1);
    EXPECT_EQ(n.virt_mac, (trv::ETHADDR{{0x06, 0x00, 198, 51, 100, 1}}));
    EXPECT_EQ(trv::mh_lookup(d.t().ownmac, n.virt_mac), 0);

    // gratuitous ARPs for real and virt, then the check's address probes
    auto frames = sent();
    ASSERT_EQ(frames.size(), 4u);
    const auto *f = reinterpret_cast<const unsigned char *>(frames[0].data());
    EXPECT_EQ(std::string(frames[0].substr(0, 6)), std::string(6, '\xff'));
    EXPECT_EQ(f[6], 0x06); // source MAC 06-00-<real>
    EXPECT_EQ(f[11], 2);
    EXPECT_EQ(frames[0].substr(28, 4), frames[0].substr(38, 4)); // sender ip = target ip
    EXPECT_EQ(frames[1].substr(28, 4), std::string("\xc6\x33\x64\x01", 4));
    EXPECT_EQ(frames[2].substr(28, 4), std::string(4, '\0'));

    EXPECT_EQ(d.out("network 1 name x"), err("editing not allowed in enabled state"));
    EXPECT_EQ(d.out("disable network 1"), "");
    EXPECT_EQ(trv::ah_lookup(d.t().arp, ip("198.51.100.2")), nullptr);
    EXPECT_EQ(d.out("disable network 1"), ""); // not enabled: silent
    EXPECT_EQ(d.out("edit network 1"), "");
    EXPECT_EQ(n.registered, 0);
    EXPECT_EQ(d.t().cfg.registered_networks, 0);
}

TEST_F(Lifecycle, NetworkChecksStopTheList) {
    struct Case {
        const char *setup;
        std::string error;
    };
    const Case cases[] = {
        {"network 2 mask 255.0.0.0", "addr of network 2 not specified"},
        {"network 2 addr 10.0.0.1", "addr of network 2 not a network address"},
        {"network 2 addr 10.0.0.0", ""},
        {"network 2 real 11.0.0.1", "real of network 2 not in network"},
        {"network 2 real 10.0.0.2", ""},
        {"network 2 virt 10.0.0.0", "virt in network 2 equal to addr (must be different)"},
        {"network 2 virt 10.0.0.2", "real in network 2 equal to virt (must be different)"},
        {"network 2 real 10.0.0.0", "real in network 2 equal to addr (must be different)"},
        {"network 2 virt 11.0.0.2", "virt of network 2 not in network"},
    };
    d.run("register network 2");
    for (const auto &c : cases) {
        d.run(c.setup);
        std::string got = d.out("enable network 2");
        if (!c.error.empty()) {
            EXPECT_EQ(got, err(c.error)) << c.setup;
        }
        d.run("disable network 2");
    }
    d.run("network 3 addr 10.0.0.0");
    EXPECT_EQ(d.out("enable network 3"), err("network 3 not registered"));
    EXPECT_EQ(d.out("enable network 11"), err("network index out of range"));
    EXPECT_EQ(d.out("enable nets 1"),
              err("unknown subcommand nets (\"network\",\"server\" or \"target\" expected)"));
}

TEST_F(Lifecycle, NatOutsideNeedsVirtAndIsUnique) {
    d.run("network 1 nat outside");
    d.run("commit network 1");
    EXPECT_EQ(d.t().cfg.nat_outside_network, 1);
    for (const char *line : {"network 2 addr 203.0.113.0", "network 2 mask 255.255.255.0",
                             "network 2 nat outside", "register network 2"})
        d.run(line);
    EXPECT_EQ(d.out("enable network 2"),
              err("network virt address required for nat outside network"));
    d.run("network 2 virt 203.0.113.1");
    EXPECT_EQ(d.out("enable network 2"), err("another nat outside network already active (1)"));
    d.run("disable network 1");
    EXPECT_EQ(d.t().cfg.nat_outside_network, 0);
    EXPECT_EQ(d.out("enable network 2"), "");
}

TEST_F(Lifecycle, ServerRegistrationKeysAndEnableList) {
    d.run("commit network 1");
    server(1, "198.51.100.10", "80");
    server(2, "198.51.100.10", "80");
    server(3, "198.51.100.10", "8080,443");
    server(4, "198.51.100.10", "443");
    EXPECT_EQ(d.out("register server 1"), "");
    EXPECT_EQ(d.out("register servers 2,3"),
              err("rejected, server 1 already registered with same parameters"));
    EXPECT_EQ(d.t().cfg.servers[3].registered, 0); // the error stopped the list
    EXPECT_EQ(d.out("register server 3"), "");
    EXPECT_EQ(d.out("register server 4"),
              err("rejected, server 3 already registered with same parameters"));
    EXPECT_EQ(d.out("register s 1"), err("server 1 already registered"));
    EXPECT_EQ(d.out("register x 1"),
              err("unknown subcommand x (\"network\",\"server\" or \"target\" expected)"));

    // enable goes on after an error; the check follows (no targets: no warnings)
    EXPECT_EQ(d.out("enable server 1,600,3"), err("server index out of range"));
    EXPECT_EQ(d.t().cfg.servers[1].enabled, 1);
    EXPECT_EQ(d.t().cfg.servers[3].enabled, 1);
    EXPECT_EQ(d.t().srun[1].rr_next, -1);
    EXPECT_EQ(d.t().server_registry.enabled, 2);
    const trv::ARPENTRY *vip = trv::ah_lookup(d.t().arp, ip("198.51.100.10"));
    ASSERT_NE(vip, nullptr);
    EXPECT_EQ(vip->net, 1);
    EXPECT_EQ(vip->ethaddr, (trv::ETHADDR{{0x06, 0x00, 198, 51, 100, 10}}));

    // disable stops at the first error
    EXPECT_EQ(d.out("disable server 1,600,3"), err("server index out of range"));
    EXPECT_EQ(d.t().cfg.servers[1].enabled, 0);
    EXPECT_EQ(d.t().cfg.servers[3].enabled, 1);
    EXPECT_EQ(d.out("unregister server 3"),
              err("cannot unregister enabled server 3 (disable first)"));
    EXPECT_EQ(d.out("edit server 3"), "");
    EXPECT_EQ(d.t().cfg.servers[3].registered, 0);
    EXPECT_EQ(d.out("register server 4"), ""); // 443 is free again
    // commit on a registered server reports it and still enables it
    EXPECT_EQ(d.out("commit server 4"), err("server 4 already registered"));
    EXPECT_EQ(d.t().cfg.servers[4].enabled, 1);
}

TEST_F(Lifecycle, TargetsEnableOnceAndSoftdisable) {
    d.run("commit network 1");
    target(5, "198.51.100.20");
    target(6, "198.51.100.20");
    d.run("target 6 port 8080");
    EXPECT_EQ(d.out("register targets 5,6"), "");
    EXPECT_EQ(d.out("softdisable target 5"), err("target 5 not enabled"));
    EXPECT_EQ(d.out("softdisable server 5"),
              err("unknown subcommand server (\"target\" expected)"));
    std::string out = d.out("enable target 5");
    EXPECT_EQ(out, err("WARNING: target 5 in enabled state but not referenced"));
    d.out("enable target 5");
    EXPECT_EQ(d.t().target_registry.enabled, 1);
    EXPECT_TRUE(d.t().checks[5].started);
    const trv::ARPENTRY *e = trv::ah_lookup(d.t().arp, ip("198.51.100.20"));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->tgt, 5);
    EXPECT_EQ(e->psv, 0);

    EXPECT_EQ(d.out("softdisable target 5"), "");
    EXPECT_EQ(d.t().cfg.targets[5].softdisabled, 1);
    d.out("enable target 5");
    EXPECT_EQ(d.t().cfg.targets[5].softdisabled, 0);

    // the address entry stays while another enabled target shares it
    d.out("enable target 6");
    EXPECT_EQ(d.out("disable target 5"), "");
    EXPECT_NE(trv::ah_lookup(d.t().arp, ip("198.51.100.20")), nullptr);
    EXPECT_EQ(d.out("disable target 6"), "");
    EXPECT_EQ(trv::ah_lookup(d.t().arp, ip("198.51.100.20")), nullptr);
    EXPECT_EQ(d.out("disable target 6"), err("target 6 not enabled"));
    EXPECT_EQ(d.out("unregister target 7"), err("target 7 not registered"));
}

// One address, several holders: taking one away leaves the address answered
// while any other still serves on it, and forgets it with the last.
TEST_F(Lifecycle, SharedOwnAddressStaysUntilItsLastHolderGoes) {
    d.run("commit network 1");
    server(1, "198.51.100.10", "80");
    server(2, "198.51.100.10", "443");
    d.run("commit server 1,2");
    const trv::IP4ADDR a = ip("198.51.100.10");
    struct Step {
        const char *line;
        bool answered; // the address still has its own entry afterwards
    };
    const Step steps[] = {
        {"disable server 1", true},     // server 2 still on it
        {"vip 198.51.100.10", true},    // a vip line joins
        {"disable server 2", true},     // the vip holds it
        {"enable server 2", true},      // the server takes it again, the vip line stays
        {"no vip 198.51.100.10", true}, // only the line goes: server 2 serves
        {"tnat 10.0.0.5 198.51.100.10 tcp 22", true},
        {"disable server 2", true}, // the translation holds it
        {"tnat 10.0.0.6 198.51.100.10 udp 53", true},
        {"no tnat 10.0.0.5 198.51.100.10 tcp 22", true}, // the udp one is left
        {"no tnat 10.0.0.6 198.51.100.10 udp 53", false},
    };
    for (const Step &s : steps) {
        d.out(s.line);
        const trv::ARPENTRY *e = trv::ah_lookup(d.t().arp, a);
        EXPECT_EQ(e != nullptr && e->vip == 1, s.answered) << s.line;
    }
    // `save` writes the vip line only while one was given
    d.run("vip 198.51.100.10");
    d.run("enable server 2");
    EXPECT_NE(d.out("show conf").find("vip       198.51.100.10"), std::string::npos);
    d.run("no vip 198.51.100.10");
    EXPECT_EQ(d.out("show conf").find("vip       198.51.100.10"), std::string::npos);
    EXPECT_NE(trv::ah_lookup(d.t().arp, a), nullptr);
}

// Enabling a target and becoming VRRP master start children at most, never
// a thread: a system out of threads does not notice.
TEST_F(Lifecycle, EnableAndNotifyScriptStartNoThread) {
    d.run("commit network 1");
    target(5, "198.51.100.20");
    d.run("register target 5");
    // Refused, were one asked for: neither the target's checks nor the new
    // master's notify script start a thread, so nothing is refused.
    d.platform.refuse_threads = 3;
    d.run("enable target 5");
    EXPECT_EQ(d.t().cfg.targets[5].enabled, 1);
    EXPECT_TRUE(d.t().checks[5].started);
    for (const char *line :
         {"vrrp mscript \"/bin/true\"", "vrrp priority 255", "vrrp vrid 7", "vrrp network 1"})
        d.run(line);
    EXPECT_EQ(d.t().vrrp.state, trv::VRRP_MASTER);
    std::string log = d.out("show log");
    int refused = 0;
    for (size_t at = 0; (at = log.find(" 3 unable to create thread\n", at)) != std::string::npos;
         ++at)
        ++refused;
    EXPECT_EQ(refused, 0) << log;
    EXPECT_EQ(d.platform.refuse_threads, 3);
    EXPECT_NE(d.out("show uptime").find("current uptime is"), std::string::npos);
}

TEST_F(Lifecycle, CheckWarnsAndDerivesFields) {
    d.run("commit network 1");
    server(1, "198.51.100.10", "80,443");
    d.run("server 1 portrel on");
    d.run("server 1 targets 1,2,9");
    server(2, "198.51.100.11", "80");
    d.run("server 2 targets 2");
    d.run("server 2 backups 3");
    server(3, "203.0.113.5", "80");
    server(4, "any", "0");
    target(1, "198.51.100.21");
    d.run("target 1 port 81");
    d.run("target 1 dsr on");
    target(2, "198.51.100.22");
    target(3, "203.0.113.23");
    d.run("target 4 ipaddr 198.51.100.24"); // no health check
    d.run("register servers 1,2,3,4");
    d.run("register targets 1,2,3,4");
    d.run("enable targets 1,2,3,4");
    std::string out = d.out("enable servers 1,2,3,4");
    EXPECT_EQ(out,
              err("WARNING: server 1 not functional with 2 ports and portrel") +
                  err("WARNING: server 1 not functional with 2 ports and port specific target 1") +
                  err("WARNING: port translation from server 1 to target 1 not working with dsr "
                      "enabled") +
                  err("WARNING: server 1 references unregistered target 9") +
                  err("WARNING: server 3 has no matching network") +
                  err("WARNING: target 3 has no matching network") +
                  err("WARNING: target 4 in enabled state but not referenced") +
                  err("WARNING: target 4 has no associated health check"));
    EXPECT_EQ(d.t().cfg.targets[1].server, 1);
    EXPECT_EQ(d.t().cfg.targets[2].server, -1); // named by two servers
    EXPECT_EQ(d.t().cfg.targets[3].server, 2);  // as a backup
    EXPECT_EQ(d.t().cfg.targets[1].network, 1);
    EXPECT_EQ(d.t().cfg.servers[4].network, 0); // any: no warning

    // while the configuration loads, unregistered references are not reported
    d.t().interp.config_loading = 1;
    EXPECT_EQ(d.out("check").find("unregistered"), std::string::npos);
}

// An IP-in-IP target may lie outside every network, provided a route or the
// gateway leads there; its client's datagram reaches it unchanged.
TEST_F(Lifecycle, CheckWarnsAboutIpipTargets) {
    d.run("commit network 1");
    server(1, "198.51.100.10", "80");
    d.run("server 1 targets 1,2");
    target(1, "198.51.100.21");
    d.run("target 1 port 81");
    d.run("target 1 dsr on");
    d.run("target 1 ipip on");
    target(2, "192.0.2.22");
    d.run("target 2 ipip on");
    for (const char *line : {"target 1 ping 1,3", "target 2 ping 1,3", "register server 1",
                             "register targets 1,2", "enable targets 1,2"})
        d.run(line);
    EXPECT_EQ(d.out("enable server 1"),
              err("WARNING: port translation from server 1 to target 1 not working with ipip "
                  "enabled") +
                  err("WARNING: target 1 has dsr and ipip enabled, ipip is used") +
                  err("WARNING: target 2 has no matching network, route or gateway"));
    d.run("route 192.0.2.0 255.255.255.0 198.51.100.254");
    EXPECT_EQ(d.out("check").find("target 2"), std::string::npos);
}

TEST_F(Lifecycle, CheckSendsAddressProbes) {
    d.run("commit network 1");
    sent();
    d.out("check");
    auto frames = sent();
    ASSERT_EQ(frames.size(), 2u); // real and virt are own addresses in network 1
    for (const auto &f : frames) EXPECT_EQ(f.substr(28, 4), std::string(4, '\0')); // sender 0.0.0.0
}

} // namespace
