// The network, server and target tables and details, the target registry
// listing and the gateway status, compared line by line.
#include "fixture.hpp"
#include "trv/config/parse.hpp"
#include "trv/engine/arphash.hpp"

#include <gtest/gtest.h>
#include <initializer_list>
#include <string>

using trv::test::Daemon;

namespace {

// Parses dotted IPv4 text for lookups in the engine tables. When parsing fails it records a
// non-fatal failure naming the text, and the caller still gets an address back.
trv::IP4ADDR ip(const char *s) {
    trv::IP4ADDR a;
    EXPECT_TRUE(trv::parse_ip4(s, a)) << s;
    return a;
}

// Network 1 (192.0.2.0/24, enabled, on eth0 and eth1), network 2 registered
// only, network 3 configured only. The uptime stands at 100 seconds.
class ShowTables : public ::testing::Test {
  protected:
    // Every target's checks are marked started before anything is enabled. Two fake interfaces
    // exist before any network names them. The configuration goes through the same command lines
    // an operator types, and the uptime clock is pinned last.
    void SetUp() override {
        // Enabled targets would start check threads that outlive the daemon.
        for (trv::TARGETHEALTH &c : d.t().checks) c.started = true;
        d.fake_interface("eth0");
        d.fake_interface("eth1");
        // Network 1 is committed, which the table shows as enabled (E). Network 2 is only
        // registered, so it shows D, zero real and virtual addresses and no interfaces. Network 3
        // is set but never registered, so show prints nothing for it.
        run({"network 1 name lan", "network 1 addr 192.0.2.0", "network 1 mask 255.255.255.0",
             "network 1 real 192.0.2.1", "network 1 virt 192.0.2.254",
             "network 1 interfaces eth0,eth1", "commit network 1", "network 2 name verylongname",
             "network 2 addr 198.51.100.0", "network 2 mask 255.255.255.0", "register network 2",
             "network 3 addr 203.0.113.0"});
        // Pinning start to the fake platform clock with no elapsed time keeps the counter at
        // exactly 100. Timestamps the tests set (100, 95, 90, 50) are therefore read against a
        // fixed uptime.
        trv::UPTIMECLOCK &c = d.t().uptime;
        c.start = d.platform.clock;
        c.last_elapsed = 0;
        c.counter = 100;
    }
    // Feeds each line to the daemon in order and drops the output. Order matters: a target must be
    // registered before it can be enabled, and unregistered only after being disabled.
    void run(std::initializer_list<const char *> lines) {
        for (const char *l : lines) d.run(l);
    }
    // The target's address has answered ARP.
    void answered(const char *addr) {
        // The ARP table must already hold an entry for the address from earlier configuration, or
        // the assert ends this helper. A seen time of 100, the current uptime, and a nonzero
        // hardware address are what make the status report arp as up.
        trv::ARPENTRY *e = trv::ah_lookup(d.t().arp, ip(addr));
        ASSERT_NE(e, nullptr) << addr;
        e->seen = 100;
        e->ethaddr = trv::ETHADDR{{2, 0, 0, 0, 0, 1}};
    }
    // Configured target fields and their runtime counters live in two arrays indexed by the target
    // number itself. For example, live(1) holds the three sessions shown in target 1's row.
    trv::TARGET &target(int n) { return d.t().cfg.targets[n]; }
    trv::TARGETRUN &live(int n) { return d.t().trun[n]; }

    // Each test builds a fresh daemon, so configuration and counters never carry over between
    // tests.
    Daemon d;
};

TEST_F(ShowTables, Networks) {
    const std::string head =
        "  #     name S netaddr        netmask        real addr      virt addr      if\n"
        "  ----- ---- - -------------- -------------- -------------- -------------- ----\n";
    // clang-format off: one row a line, one piece a column
    const std::string one = "  1 "
                            "     lan "
                            "E "
                            "192.0.2.0      "
                            "255.255.255.0  "
                            "192.0.2.1      "
                            "192.0.2.254    "
                            "eth0,eth1\n";
    // The name column is eight wide, so verylongname is cut to its first eight characters.
    const std::string two = "  2 "
                            "verylong "
                            "D "
                            "198.51.100.0   "
                            "255.255.255.0  "
                            "0.0.0.0        "
                            "0.0.0.0        "
                            "-\n";
    // clang-format on
    EXPECT_EQ(d.out("show networks"), head + one + two);
    // A single network prints its row alone, without the two header lines.
    EXPECT_EQ(d.out("show network 1"), one);
    EXPECT_EQ(d.out("show n 2"), two);
    EXPECT_EQ(d.out("show network 3"), ""); // not registered
    // Indices 0 and 11 both fall outside the accepted range and give an error. Index 3 is in range
    // but unregistered, so it prints nothing instead.
    EXPECT_EQ(d.out("show network 11"), "  ERROR: network index out of range\n");
    EXPECT_EQ(d.out("show network 0"), "  ERROR: network index out of range\n");
}

// Server 2 names targets 1 (operational), 2 (enabled, down), 3 (not enabled)
// and backup 4 (operational); server 3 names target 1 as well.
class ShowServers : public ShowTables {
  protected:
    // Targets 4 and 5 are enabled and then softdisabled. Target 5 has a ping check that never
    // answers, while target 4 has no check beyond ARP. All targets but 3 get an ARP answer, and
    // target 1 gets three live sessions.
    void SetUp() override {
        ShowTables::SetUp();
        run({"target 1 ipaddr 192.0.2.21", "target 1 port 8080", "target 1 protocol tcp",
             "target 1 name \"web one\"", "target 2 ipaddr 192.0.2.22", "target 2 ping 5,10",
             "target 3 ipaddr 192.0.2.23", "target 4 ipaddr 192.0.2.24",
             "target 5 ipaddr 192.0.2.25", "target 5 ping 5,10", "register targets 1,2,3,4,5",
             "enable targets 1,2,4,5", "softdisable targets 4,5"});
        // Server 4 uses address any and a plugin, and is registered but never enabled. Servers 2
        // and 3 both name target 1, which gives target 1 the shared mark in the target table.
        run({"server 2 name \"shop front\"", "server 2 ipaddr 192.0.2.10", "server 2 port 80",
             "server 2 protocol tcp", "server 2 targets 1,2,3", "server 2 backup 4",
             "server 3 ipaddr 192.0.2.11", "server 3 ports 80,443", "server 3 target 1",
             "server 4 ipaddr any", "server 4 method rndagent", "server 4 failover backup",
             "server 4 plugin \"/bin/pick me\"", "register servers 2,3,4", "enable servers 2,3"});
        for (const char *a : {"192.0.2.21", "192.0.2.22", "192.0.2.24", "192.0.2.25"}) answered(a);
        live(1).sessions.set(3);
    }
};

// In the targets column a plain number is an operational target, parentheses mark an enabled
// target that is down, and brackets mark a target not enabled. Backups follow in braces. Server 3
// has ports 80,443 but the table shows only the first. Server 4 with address any shows any for
// port, protocol and network, and D for disabled.
TEST_F(ShowServers, ServerTable) {
    // clang-format off: one row a line, one piece a column
    EXPECT_EQ(d.out("show servers"),
              "    # ipaddr           port prt net S targets {backups}\n"
              "  --- ---------------- ---- --- --- - -----------------------------\n"
              "    2 "
              "192.0.2.10     "
              "    80 "
              "tcp "
              "  1 "
              "e "
              "1,(2),[3] {4}\n"
              "    3 "
              "192.0.2.11     "
              "    80 "
              "any "
              "  1 "
              "e "
              "1 {}\n"
              "    4 "
              "any            "
              "   any "
              "any "
              "any "
              "D "
              " {}\n");
    // clang-format on
}

// Details print only the lines that apply. Name, plugin, backup and failover appear only where
// they were set. Several ports use the plural label with a comma list, and a single target uses
// "target". Server 4, whose address is any, reports network 0.
TEST_F(ShowServers, ServerDetails) {
    EXPECT_EQ(d.out("show server 2"), "server 2\n"
                                      "  name      \"shop front\"\n"
                                      "  ipaddr    192.0.2.10     \n"
                                      "  network   1\n"
                                      "  port      80\n"
                                      "  protocol  tcp\n"
                                      "  status    enabled\n"
                                      "  method    rr\n"
                                      "  portrel   off\n"
                                      "  targets   1,(2),[3]\n"
                                      "  backup    4\n"
                                      "  sessions  0\n");
    EXPECT_EQ(d.out("show s 3"), "server 3\n"
                                 "  ipaddr    192.0.2.11     \n"
                                 "  network   1\n"
                                 "  ports     80,443\n"
                                 "  protocol  any\n"
                                 "  status    enabled\n"
                                 "  method    rr\n"
                                 "  portrel   off\n"
                                 "  target    1\n"
                                 "  sessions  0\n");
    EXPECT_EQ(d.out("show server 4"), "server 4\n"
                                      "  ipaddr    any\n"
                                      "  network   0\n"
                                      "  port      any\n"
                                      "  protocol  any\n"
                                      "  status    disabled\n"
                                      "  plugin    \"/bin/pick me\"\n"
                                      "  method    rndagent\n"
                                      "  portrel   off\n"
                                      "  failover  backup\n"
                                      "  sessions  0\n");
    // A server in range but unregistered prints only its header and status line.
    EXPECT_EQ(d.out("show server 5"), "server 5\n  status    not registered\n");
    // Both an index past the table and a non-numeric index give the same range error.
    EXPECT_EQ(d.out("show server 513"), "  ERROR: server index out of range\n");
    EXPECT_EQ(d.out("show server x"), "  ERROR: server index out of range\n");
}

// The srv column shows * for a target that more than one server names (target 1, by servers 2 and
// 3), the server's number when one names it (4 as backup of server 2), and 0 for none (target 5).
// Softdisabled targets show softdis(up) when their checks pass and plain softdis when target 5's
// ping has not answered.
TEST_F(ShowServers, TargetTable) {
    // clang-format off: one row a line, one piece a column
    EXPECT_EQ(d.out("show targets"),
              "    # ipaddr           port prt net srv sessions status      name   \n"
              "  --- ---------------- ---- --- --- --- -------- ----------- ---------------\n"
              "    1 "
              "192.0.2.21     "
              "  8080 "
              "tcp "
              "  1 "
              "  * "
              "       3 "
              "operational "
              "\"web one\"\n"
              "    2 "
              "192.0.2.22     "
              "   any "
              "any "
              "  1 "
              "  2 "
              "       0 "
              "down        "
              "\n"
              "    3 "
              "192.0.2.23     "
              "   any "
              "any "
              "  1 "
              "  2 "
              "       0 "
              "disabled    "
              "\n"
              "    4 "
              "192.0.2.24     "
              "   any "
              "any "
              "  1 "
              "  2 "
              "       0 "
              "softdis(up) "
              "\n"
              "    5 "
              "192.0.2.25     "
              "   any "
              "any "
              "  1 "
              "  0 "
              "       0 "
              "softdis     "
              "\n");
    // clang-format on
}

TEST_F(ShowServers, TargetDetails) {
    // Target 1 is disabled and unregistered before its agent check, scale and offset change, then
    // committed back. The status afterwards reads operational with its three sessions still
    // counted.
    run({"disable target 1", "unregister target 1", "target 1 agent 7777,5,15", "target 1 scale 2",
         "target 1 offset 10", "commit target 1"});
    answered("192.0.2.21"); // disabling dropped the entry
    trv::TARGETRUN &r = live(1);
    // With agent value 40, scale 2 and offset 10, eff_agent is expected as 90, which is 40 × 2 +
    // 10. The registry test below gets the same 90 from the same settings.
    r.agent_value = 40;
    // An agent answer stamped at the current uptime lets the status show the agent value, 40,
    // instead of down.
    d.t().checks[1].agent.last_ok = 100;
    r.psent.set(5);
    r.bsent.set(500);
    r.prcvd.set(4);
    r.brcvd.set(400);
    EXPECT_EQ(d.out("show target 1"), "target 1\n"
                                      "  name      \"web one\"\n"
                                      "  status    operational (arp:up,agent:40)\n"
                                      "  ipaddr    192.0.2.21     \n"
                                      "  port      8080\n"
                                      "  dsr       disabled\n"
                                      "  ipip      disabled\n"
                                      "  network   1\n"
                                      "  protocol  tcp\n"
                                      "  sessions  3\n"
                                      "  trackval  0\n"
                                      "  agent     40\n"
                                      "  eff_agent 90\n"
                                      "  psent     5\n"
                                      "  bsent     500\n"
                                      "  prcvd     4\n"
                                      "  brcvd     400\n"
                                      "  bwin      0\n"
                                      "  bwout     0\n"
                                      "  bw        0\n");
    const std::string disabled_tail = "  ipaddr    192.0.2.23     \n"
                                      "  port      any\n"
                                      "  dsr       disabled\n"
                                      "  ipip      disabled\n"
                                      "  network   1\n"
                                      "  protocol  any\n"
                                      "  sessions  0\n"
                                      "  trackval  0\n";
    // A disabled target's details stop after trackval, with none of the agent or traffic lines an
    // enabled target shows.
    EXPECT_EQ(d.out("show target 3"), "target 3\n  status    disabled\n" + disabled_tail);
    std::string five = d.out("show t 5");
    // Only the head of target 5 is compared. Its unanswered ping makes it down although ARP is up,
    // and the softdisable appears as an extra line right after status.
    EXPECT_EQ(five.substr(0, five.find("  ipaddr")),
              "target 5\n  status    down (arp:up,ping:down)\n  softdis   active\n");
    EXPECT_EQ(d.out("show target 6"), "target 6\n  status    not registered\n");
    // Target 6 is in range but not registered, while 1025 lies past the table and gives the range
    // error.
    EXPECT_EQ(d.out("show target 1025"), "  ERROR: target index out of range\n");
}

TEST_F(ShowTables, TargetRegistryNewestFirst) {
    // 1 operational with every check; 2 down by its ping, with a young agent
    // answer; 3 not enabled; 4 down without ARP entry and an old agent answer.
    run({"target 1 ipaddr 192.0.2.21", "target 1 port 8080", "target 1 protocol tcp",
         "target 1 ping 5,10", "target 1 agent 7777,5,15", "target 1 tcpopen 80,5,10",
         "target 1 scale 2", "target 1 offset 10", "target 2 ipaddr 192.0.2.22",
         "target 2 ping 5,10", "target 2 agent 7777,5,15", "target 2 tcpopen 80,5,10",
         "target 3 ipaddr 192.0.2.23", "target 4 ipaddr 192.0.2.24", "target 4 agent 7777,5,15",
         "register targets 1,2,3,4", "enable targets 1,2,4"});
    answered("192.0.2.21");
    answered("192.0.2.22");
    // Deleting target 4's entry leaves it without ARP, and its details then carry no arp line at
    // all.
    trv::ah_delete(d.t().arp, ip("192.0.2.24"));
    trv::TARGETHEALTH *h = d.t().checks;
    // Checks stamped at 100 or 95 read as up against the uptime of 100, while stamps at 50 read as
    // down. That is why target 2 is down by its ping and target 4 by its agent.
    h[1].ping.last_ok = h[1].agent.last_ok = h[1].tcpopen.last_ok = 100;
    live(1).agent_value = 40;
    h[2].ping.last_ok = 50;
    h[2].agent.last_ok = h[2].tcpopen.last_ok = 95;
    live(2).agent_value = 7;
    h[4].agent.last_ok = 50;
    // Registered targets are listed from the highest number down. Each shows only the checks
    // configured for it, so target 3 ends at status and target 4 shows an agent line without ping.
    EXPECT_EQ(d.out("show targetregistry"), "target 4\n"
                                            "  ipaddr    192.0.2.24     \n"
                                            "  port      any\n"
                                            "  network   1\n"
                                            "  protocol  any\n"
                                            "  status    down\n"
                                            "  agent     down\n"
                                            "target 3\n"
                                            "  ipaddr    192.0.2.23     \n"
                                            "  port      any\n"
                                            "  network   1\n"
                                            "  protocol  any\n"
                                            "  status    disabled\n"
                                            "target 2\n"
                                            "  ipaddr    192.0.2.22     \n"
                                            "  port      any\n"
                                            "  network   1\n"
                                            "  protocol  any\n"
                                            "  status    down\n"
                                            "  arp       up\n"
                                            "  ping      down\n"
                                            "  agent     7\n"
                                            "  eff_agent 7\n"
                                            "  tcpopen   up\n"
                                            "target 1\n"
                                            "  ipaddr    192.0.2.21     \n"
                                            "  port      8080\n"
                                            "  network   1\n"
                                            "  protocol  tcp\n"
                                            "  status    operational\n"
                                            "  arp       up\n"
                                            "  ping      up\n"
                                            "  agent     40\n"
                                            "  eff_agent 90\n"
                                            "  tcpopen   up\n");
}

TEST_F(ShowTables, Gateway) {
    EXPECT_EQ(d.out("show gateway"), "  no gateway specified\n");
    run({"gateway ipaddr 192.0.2.200", "gateway arp 5,15", "gateway ping 10,30",
         "gateway trackval 20"});
    answered("192.0.2.200");
    trv::GATEWAYHEALTH &h = d.t().gateway;
    // The arp check seen 10 seconds ago stays up, and the ping last answered 50 seconds ago
    // reports timeout. One failing check makes the total status down.
    h.arp.last_ok = 90;
    h.ping.last_ok = 50;
    EXPECT_EQ(d.out("show gateway"), "       ipaddr: 192.0.2.200\n"
                                     " total status: down\n"
                                     "  ping status: timeout\n"
                                     "   arp status: up\n"
                                     "     trackval: 20\n");
    // With the ping answered 5 seconds ago, arp turned off and trackval set to 0, the arp and
    // trackval lines drop out and the total becomes operational.
    h.ping.last_ok = 95;
    run({"gateway trackval 0", "gateway arp off"});
    EXPECT_EQ(d.out("show g"), "       ipaddr: 192.0.2.200\n"
                               " total status: operational\n"
                               "  ping status: up\n");
    // The operational status that show prints is held as 1 in gateway_status.
    EXPECT_EQ(d.t().gateway_status, 1);
}

} // namespace
