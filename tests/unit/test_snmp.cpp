// The SNMP subtree: objects, walk order, request parsing and the exchange
// between a front-end and the daemon's SNMP thread over the pipes.
#include "fixture.hpp"

#include "trv/common/process_exit.hpp"
#include "trv/process/process.hpp"
#include "trv/snmp/snmp.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using trv::SNMPOID;
using trv::test::Daemon;

// Every answered OID begins with this prefix. A scalar adds only its group, and a table object
// adds group, column and row.
const std::string ROOT = ".1.3.6.1.4.1.48213.1";

// Two interface slots, networks 2 and 5, server 3 with targets 1 and 2
// (target 2 also its backup), targets 1 (enabled) and 2 (registered only).
class Snmp : public ::testing::Test {
  protected:
    // Answers come from a published view, not from the live tables, so the setup ends with a
    // publish.
    void SetUp() override {
        // Enabled targets would start check threads that outlive the daemon.
        for (trv::TARGETHEALTH &c : d.t().checks) c.started = true;
        d.t().set.release_major = 1;
        d.t().set.release_minor = 896;
        d.fake_interface("eth0");
        d.fake_interface("eth1");
        for (const char *l : {"hostname lb-a",
                              "network 2 name two",
                              "network 2 addr 192.0.2.0",
                              "network 2 mask 255.255.255.0",
                              "network 2 interfaces eth0,eth1",
                              "register network 2",
                              "network 5 addr 198.51.100.0",
                              "register network 5",
                              "target 1 ipaddr 192.0.2.21",
                              "target 1 port 8080",
                              "target 1 offset 5",
                              "target 1 scale 2.5",
                              "target 2 ipaddr 192.0.2.22",
                              "register targets 1,2",
                              "enable target 1",
                              "server 3 ipaddr 192.0.2.10",
                              "server 3 port 80",
                              "server 3 targets 1,2",
                              "server 3 backup 2",
                              "register server 3"})
            d.run(l);
        publish();
    }
    // snmp_refresh rebuilds the view that snmp_answer and snmp_next_object read. Until it runs
    // again, a hostname changed on the main thread is not seen, as the Answers test shows.
    void publish() { trv::snmp_refresh(d.t()); }
    // Answers into a buffer of SNMP_READ_MAX and builds the string from the returned length. A
    // lone newline means no such object, and an empty string means no answer at all, as for an
    // unknown request letter.
    std::string ask(const std::string &request) {
        char answer[trv::SNMP_READ_MAX];
        size_t n = trv::snmp_answer(d.t(), d.t().snmp, request.data(), request.size(), answer);
        return std::string(answer, n);
    }
    std::string get(SNMPOID o) { return ask(request('g', o)); }
    std::string next(SNMPOID o) { return ask(request('n', o)); }
    // A request is the letter followed by group, column and row, each padded to four digits and
    // split by colons. For example, n9999:0036:1024. The buffer holds SNMP_REQUEST_LEN characters
    // plus the terminator.
    static std::string request(char letter, SNMPOID o) {
        char r[trv::SNMP_REQUEST_LEN + 1];
        trv::snmp_format_request(letter, o, r);
        return r;
    }
    // An answer has three newline-ended lines: the full OID, the type name and the value.
    static std::string answer(const std::string &oid, const char *type, const std::string &v) {
        return ROOT + oid + "\n" + type + "\n" + v + "\n";
    }

    Daemon d;
};

TEST_F(Snmp, WalkOrder) {
    // Groups 1 to 25 are scalars. Groups 40, 50, 60, 70 and 80 are tables, walked column by column
    // and, within a column, row by row. For example, networks 2 and 5 walk 50.1.2, 50.1.5, 50.2.2.
    // A start that lies between objects goes on with the next one in OID order.
    struct Case {
        SNMPOID from;
        SNMPOID to; // group 0: no next object
    };
    // clang-format off: one step a line
    const Case cases[] = {
        {{0, 0, 0}, {1, 0, 0}}, // the subtree itself: the release
        {{1, 0, 0}, {5, 0, 0}},
        {{3, 0, 0}, {5, 0, 0}},
        {{6, 0, 0}, {7, 0, 0}},
        {{6, 0, 1}, {7, 0, 0}},   // a scalar's .0 lies after the scalar
        {{25, 0, 0}, {40, 1, 1}}, // two slots in use: the interface table
        {{40, 1, 1}, {40, 2, 1}}, // slot 1 is the last row
        {{40, 8, 1}, {50, 1, 2}},
        {{50, 1, 2}, {50, 1, 5}},
        {{50, 1, 5}, {50, 2, 2}},
        {{50, 8, 5}, {60, 1, 3}},
        {{60, 18, 3}, {70, 1, 1}},
        {{70, 1, 1}, {70, 1, 2}},
        {{70, 1, 2}, {70, 2, 1}},
        {{70, 36, 2}, {70, 37, 1}},
        {{70, 37, 2}, {80, 1, 1}},
        {{80, 1, 28}, {80, 1, 29}},
        {{80, 1, 29}, {80, 2, 1}},
        {{80, 5, 26}, {80, 5, 27}},
        {{80, 5, 29}, {0, 0, 0}}, // the end of the subtree
        {{81, 0, 0}, {0, 0, 0}},
        // Walks that start at a table, a column past the last or between
        // groups go on with the next object in OID order.
        {{70, 0, 0}, {70, 1, 1}},
        {{50, 9, 1}, {60, 1, 3}},
        {{40, 9, 0}, {50, 1, 2}},
        {{30, 0, 0}, {40, 1, 1}},
        {{65, 2, 2}, {70, 1, 1}},
        {{9999, 9999, 9999}, {0, 0, 0}},
    };
    // clang-format on
    for (const Case &c : cases) {
        SNMPOID to{};
        // The walk reads the view that the last publish made, and reports false only past the
        // subtree's end, which the cases mark with group 0.
        bool found = trv::snmp_next_object(*d.t().snmp.view.read(), c.from, to);
        SCOPED_TRACE(testing::Message()
                     << c.from.group << "." << c.from.column << "." << c.from.row);
        EXPECT_EQ(found, c.to.group != 0);
        if (found) {
            EXPECT_EQ(to.group, c.to.group);
            EXPECT_EQ(to.column, c.to.column);
            EXPECT_EQ(to.row, c.to.row);
        }
    }
}

TEST_F(Snmp, AWalkWithoutInterfacesStartsAtTheFirstTable) {
    // With the interface count at 1 and both networks unregistered, groups 40 and 50 have no rows.
    // A walk from the last scalar or from inside group 40 therefore lands on server 3's first
    // column.
    d.t().ifs.count = 1; // the control pipe alone
    d.run("unregister network 2");
    d.run("unregister network 5");
    publish();
    EXPECT_EQ(next({25, 0, 0}), answer(".60.1.3", "integer", "3"));
    EXPECT_EQ(next({40, 8, 0}), answer(".60.1.3", "integer", "3"));
    d.run("unregister server 3");
    d.run("disable target 1");
    d.run("unregister targets 1,2");
    publish();
    // With the server and targets also gone, a walk from the scalars passes groups 40 to 70 and
    // reaches the parameter table, whose rows always exist.
    EXPECT_EQ(next({25, 0, 0}), answer(".80.1.1", "string", "sendprobes"));
}

TEST_F(Snmp, Answers) {
    trv::TARGETRUN &t1 = d.t().trun[1];
    t1.sessions.set(4);
    t1.psent.set((1ull << 32) + 7); // 64-bit counters show their low 32 bits
    d.t().trun[2].sessions.set(3);
    d.t().trun[2].bsent.set(100);
    struct Case {
        char letter;
        SNMPOID oid;
        std::string expected;
    };
    // A lone newline is the answer for an object that does not exist.
    const std::string none = "\n";
    // A get answers with the OID as asked, so 5.3 returns .5.3 for scalar 5. Column 0 and rows for
    // unregistered entries have no object. Server 3's gauge 60.13 adds target sessions with target
    // 2 counted once, although it is also the backup: 4 + 3 = 7. A psent of 2^32 + 7 shows as 7.
    const Case cases[] = {
        {'n', {0, 0, 0}, answer(".1", "string", "1.896")},
        {'g', {5, 0, 0}, answer(".5", "string", "lb-a")},
        {'g', {5, 3, 0}, answer(".5.3", "string", "lb-a")}, // named as asked
        {'g', {8, 0, 0}, answer(".8", "string", "")},
        {'g', {2, 0, 0}, none},
        {'g', {10, 0, 0}, answer(".10", "ipaddress", "0.0.0.0")},
        {'g', {16, 0, 0}, answer(".16", "integer", "0")},
        {'g', {21, 0, 0}, answer(".21", "integer", "0")},
        {'g', {40, 2, 1}, answer(".40.2.1", "string", "eth1")},
        {'g', {40, 2, 2}, none},
        {'g', {40, 0, 1}, none}, // column 0 of a table
        {'g', {50, 8, 2}, answer(".50.8.2", "string", "eth0,eth1")},
        {'g', {50, 5, 2}, answer(".50.5.2", "ipaddress", "255.255.255.0")},
        {'g', {50, 1, 3}, none},
        {'g', {60, 5, 3}, answer(".60.5.3", "integer", "80")},
        {'g', {60, 11, 3}, answer(".60.11.3", "string", "1,2")},
        {'g', {60, 12, 3}, answer(".60.12.3", "string", "2")},
        {'g', {60, 13, 3}, answer(".60.13.3", "gauge", "7")}, // target 2 once
        {'g', {60, 17, 3}, answer(".60.17.3", "integer", "100")},
        {'g', {70, 2, 1}, answer(".70.2.1", "integer", "1")}, // enabled, down
        {'g', {70, 2, 2}, answer(".70.2.2", "integer", "0")}, // registered only
        {'g', {70, 2, 3}, none},                              // not registered
        {'g', {70, 5, 1}, answer(".70.5.1", "integer", "8080")},
        {'g', {70, 13, 1}, answer(".70.13.1", "integer", "5")},
        {'g', {70, 14, 1}, answer(".70.14.1", "string", "2.5")},
        {'g', {70, 25, 1}, answer(".70.25.1", "gauge", "4")},
        {'g', {70, 26, 1}, answer(".70.26.1", "counter", "7")},
        {'g', {70, 34, 1}, answer(".70.34.1", "gauge", "1")},
        {'g', {70, 37, 1}, answer(".70.37.1", "integer", "0")},
        {'g', {70, 38, 1}, none},
        {'g', {80, 1, 10}, answer(".80.1.10", "string", "ipforwarding")},
        {'g', {80, 3, 10}, answer(".80.3.10", "integer", "1")},
        {'g', {80, 2, 11}, answer(".80.2.11", "integer", "10")},
        {'g', {80, 4, 6}, answer(".80.4.6", "integer", "30000")},
        {'g', {80, 1, 27}, answer(".80.1.27", "string", "sessionmax")},
        {'g', {80, 1, 28}, answer(".80.1.28", "string", "hashseed")},
        {'g', {80, 1, 29}, answer(".80.1.29", "string", "workers")},
        {'g', {80, 3, 29}, answer(".80.3.29", "integer", "64")},
        {'g', {80, 1, 30}, none},
        {'n', {80, 5, 29}, none},
    };
    // Each case runs through the full request format, so parsing and formatting are covered along
    // with the lookup.
    for (const Case &c : cases) {
        SCOPED_TRACE(request(c.letter, c.oid));
        EXPECT_EQ(ask(request(c.letter, c.oid)), c.expected);
    }
    // What the main thread changes reaches the answers once published.
    d.run("set ipforwarding 1");
    EXPECT_EQ(get({80, 5, 10}), answer(".80.5.10", "integer", "1"));
    d.run("hostname lb-b");
    EXPECT_EQ(get({5, 0, 0}), answer(".5", "string", "lb-a"));
    publish();
    EXPECT_EQ(get({5, 0, 0}), answer(".5", "string", "lb-b"));
}

// Every object of a fixed state in walk order, each as OID, type and value:
// what net-snmp shows an operator must not change by a byte. The state sets
// a value other than the default in every column it can.
TEST_F(Snmp, AWholeWalk) {
    // Server 3 and the targets are unregistered, and target 1 disabled first, before their
    // settings change; they are then registered and enabled again. Nearly every column so gets a
    // value other than its default.
    for (const char *l : {"remark \"walked whole\"",
                          "l2switch",
                          "network 5 name five",
                          "network 5 real 198.51.100.2",
                          "network 5 virt 198.51.100.1",
                          "network 5 interface eth1",
                          "gateway arp 3,9",
                          "gateway ping 4,12",
                          "gateway trackval 7",
                          "gateway alert \"/bin/gw down\"",
                          "gateway upalert \"/bin/gw up\"",
                          "vrrp vrid 42",
                          "vrrp priority 150",
                          "vrrp network 2",
                          "vrrp tracking enable",
                          "vrrp mscript \"/bin/master\"",
                          "vrrp bscript \"/bin/backup\"",
                          "unregister server 3",
                          "disable target 1",
                          "unregister targets 1,2",
                          "server 3 name web",
                          "server 3 ports 80,8443",
                          "server 3 protocol udp",
                          "server 3 method hash",
                          "server 3 portrel on",
                          "server 3 stimeout 45",
                          "server 3 failover backup",
                          "target 1 name alpha",
                          "target 1 protocol tcp",
                          "target 1 ping 2,3",
                          "target 1 agent 3333,4,5",
                          "target 1 weight 3",
                          "target 1 offset 6",
                          "target 1 tcpopen 8081,6,7",
                          "target 1 script \"/bin/check one\",8,9",
                          "target 1 alert \"/bin/down\"",
                          "target 1 upalert \"/bin/up\"",
                          "target 1 trackval 11",
                          "target 1 maxagent 90",
                          "target 1 maxsessions 100",
                          "target 2 dsr on",
                          "target 2 ipip on",
                          "register targets 1,2",
                          "register server 3",
                          "enable target 1",
                          "set sessiontimeout 900"}) {
        d.run(l);
    }
    // Reachable only through an enabled network, which a fixture without
    // real interfaces cannot have.
    d.t().cfg.gateway.ipaddr = trv::IP4ADDR{{192, 0, 2, 1}};
    d.t().cfg.gateway.active = 1;
    d.t().gateway_status = 1;
    // Slot 1 is the interface table's only row. Its bytes_sent of 2^32 + 13 walks as counter 13,
    // keeping the low 32 bits.
    trv::INTERFACE &eth1 = d.t().ifs.slots[1];
    eth1.bytes_dumped = 11;
    eth1.packets_sent = 12;
    eth1.bytes_sent = (1ull << 32) + 13;
    eth1.packets_received = 14;
    eth1.bytes_received = 15;
    // Target 1's brcvd of 2^33 + 24 walks as 24, and status 1 turns its 70.2 value into 2.
    trv::TARGETRUN &t1 = d.t().trun[1];
    t1.sessions.set(4);
    t1.psent.set(21);
    t1.bsent.set(22);
    t1.prcvd.set(23);
    t1.brcvd.set((1ull << 33) + 24);
    t1.agent_value = 77;
    t1.status = 1;
    d.t().trun[2].sessions.set(3);
    publish();

    // Each line is the OID after the root, the type and the value, in the form the loop below
    // rebuilds. An empty value leaves a trailing space, and the raw string opens and closes with a
    // line break.
    const std::string expected = R"(
.1 string 1.896
.5 string lb-a
.6 timeticks 0
.7 integer 1
.8 string walked whole
.9 gauge 0
.10 ipaddress 192.0.2.1
.11 integer 3
.12 integer 9
.13 integer 4
.14 integer 12
.15 integer 7
.16 integer 2
.17 integer 42
.18 integer 150
.19 integer 2
.20 integer 2
.21 integer 1
.22 string /bin/master
.23 string /bin/backup
.24 string /bin/gw down
.25 string /bin/gw up
.40.1.1 integer 1
.40.2.1 string eth1
.40.3.1 string 
.40.4.1 counter 11
.40.5.1 counter 12
.40.6.1 counter 13
.40.7.1 counter 14
.40.8.1 counter 15
.50.1.2 integer 2
.50.1.5 integer 5
.50.2.2 integer 0
.50.2.5 integer 0
.50.3.2 string two
.50.3.5 string five
.50.4.2 ipaddress 192.0.2.0
.50.4.5 ipaddress 198.51.100.0
.50.5.2 ipaddress 255.255.255.0
.50.5.5 ipaddress 0.0.0.0
.50.6.2 ipaddress 0.0.0.0
.50.6.5 ipaddress 198.51.100.2
.50.7.2 ipaddress 0.0.0.0
.50.7.5 ipaddress 198.51.100.1
.50.8.2 string eth0,eth1
.50.8.5 string eth1
.60.1.3 integer 3
.60.2.3 integer 0
.60.3.3 string web
.60.4.3 ipaddress 192.0.2.10
.60.5.3 integer 80
.60.6.3 integer 8443
.60.7.3 integer 2
.60.8.3 integer 1
.60.9.3 integer 1
.60.10.3 integer 1
.60.11.3 string 1,2
.60.12.3 string 2
.60.13.3 gauge 7
.60.14.3 integer 23
.60.15.3 integer 24
.60.16.3 integer 21
.60.17.3 integer 22
.60.18.3 integer 45
.70.1.1 integer 1
.70.1.2 integer 2
.70.2.1 integer 2
.70.2.2 integer 0
.70.3.1 string alpha
.70.3.2 string 
.70.4.1 ipaddress 192.0.2.21
.70.4.2 ipaddress 192.0.2.22
.70.5.1 integer 8080
.70.5.2 integer 0
.70.6.1 integer 1
.70.6.2 integer 0
.70.7.1 integer 0
.70.7.2 integer 1
.70.8.1 integer 0
.70.8.2 integer 0
.70.9.1 integer 11
.70.9.2 integer 0
.70.10.1 integer 3333
.70.10.2 integer 0
.70.11.1 integer 4
.70.11.2 integer 0
.70.12.1 integer 5
.70.12.2 integer 0
.70.13.1 integer 6
.70.13.2 integer 0
.70.14.1 string 2.5
.70.14.2 string 1
.70.15.1 integer 2
.70.15.2 integer 0
.70.16.1 integer 3
.70.16.2 integer 0
.70.17.1 integer 8081
.70.17.2 integer 0
.70.18.1 integer 6
.70.18.2 integer 0
.70.19.1 integer 7
.70.19.2 integer 0
.70.20.1 string /bin/check one
.70.20.2 string 
.70.21.1 integer 8
.70.21.2 integer 0
.70.22.1 integer 9
.70.22.2 integer 0
.70.23.1 string /bin/down
.70.23.2 string 
.70.24.1 string /bin/up
.70.24.2 string 
.70.25.1 gauge 4
.70.25.2 gauge 3
.70.26.1 counter 21
.70.26.2 counter 0
.70.27.1 counter 22
.70.27.2 counter 0
.70.28.1 counter 23
.70.28.2 counter 0
.70.29.1 counter 24
.70.29.2 counter 0
.70.30.1 gauge 77
.70.30.2 gauge 0
.70.31.1 gauge 0
.70.31.2 gauge 0
.70.32.1 gauge 0
.70.32.2 gauge 0
.70.33.1 gauge 0
.70.33.2 gauge 0
.70.34.1 gauge 3
.70.34.2 gauge 1
.70.35.1 gauge 100
.70.35.2 gauge 0
.70.36.1 gauge 90
.70.36.2 gauge 0
.70.37.1 integer 0
.70.37.2 integer 1
.80.1.1 string sendprobes
.80.1.2 string dumprotation
.80.1.3 string arplookup
.80.1.4 string arprefresh
.80.1.5 string arptimeout
.80.1.6 string hcportoffset
.80.1.7 string vrrppreempt
.80.1.8 string vrrpmasterdown
.80.1.9 string gratarpremind
.80.1.10 string ipforwarding
.80.1.11 string sessiontimeout
.80.1.12 string sessionscan
.80.1.13 string sessionsync
.80.1.14 string sessionsynciv
.80.1.15 string sessiondlimit
.80.1.16 string bmduration
.80.1.17 string bmpsize
.80.1.18 string bmwsize
.80.1.19 string nattimeout
.80.1.20 string natscan
.80.1.21 string natsync
.80.1.22 string natsynciv
.80.1.23 string natdlimit
.80.1.24 string localdsr
.80.1.25 string localvirt
.80.1.26 string debugscope
.80.1.27 string sessionmax
.80.1.28 string hashseed
.80.1.29 string workers
.80.2.1 integer 0
.80.2.2 integer 1
.80.2.3 integer 5
.80.2.4 integer 60
.80.2.5 integer 0
.80.2.6 integer 1024
.80.2.7 integer 0
.80.2.8 integer 3
.80.2.9 integer 0
.80.2.10 integer 0
.80.2.11 integer 10
.80.2.12 integer 1
.80.2.13 integer 0
.80.2.14 integer 10
.80.2.15 integer 10
.80.2.16 integer 10
.80.2.17 integer 20
.80.2.18 integer 1
.80.2.19 integer 10
.80.2.20 integer 1
.80.2.21 integer 0
.80.2.22 integer 10
.80.2.23 integer 10
.80.2.24 integer 0
.80.2.25 integer 0
.80.2.26 integer 0
.80.2.27 integer 65536
.80.2.28 integer 0
.80.2.29 integer 1
.80.3.1 integer 1
.80.3.2 integer 1048576
.80.3.3 integer 60
.80.3.4 integer 3600
.80.3.5 integer 86400
.80.3.6 integer 65535
.80.3.7 integer 1
.80.3.8 integer 10
.80.3.9 integer 120
.80.3.10 integer 1
.80.3.11 integer 172800
.80.3.12 integer 20
.80.3.13 integer 1
.80.3.14 integer 120
.80.3.15 integer 1000
.80.3.16 integer 3600
.80.3.17 integer 1514
.80.3.18 integer 100
.80.3.19 integer 172800
.80.3.20 integer 20
.80.3.21 integer 1
.80.3.22 integer 120
.80.3.23 integer 100
.80.3.24 integer 1
.80.3.25 integer 1
.80.3.26 integer 2
.80.3.27 integer 134217728
.80.3.28 integer 2147483647
.80.3.29 integer 64
.80.4.1 integer 0
.80.4.2 integer 1024
.80.4.3 integer 10
.80.4.4 integer 300
.80.4.5 integer 0
.80.4.6 integer 30000
.80.4.7 integer 0
.80.4.8 integer 3
.80.4.9 integer 0
.80.4.10 integer 0
.80.4.11 integer 600
.80.4.12 integer 10
.80.4.13 integer 1
.80.4.14 integer 10
.80.4.15 integer 10
.80.4.16 integer 300
.80.4.17 integer 1514
.80.4.18 integer 16
.80.4.19 integer 600
.80.4.20 integer 10
.80.4.21 integer 1
.80.4.22 integer 10
.80.4.23 integer 10
.80.4.24 integer 0
.80.4.25 integer 0
.80.4.26 integer 0
.80.4.27 integer 33554432
.80.4.28 integer 0
.80.4.29 integer 1
.80.5.1 integer 0
.80.5.2 integer 1024
.80.5.3 integer 10
.80.5.4 integer 300
.80.5.5 integer 0
.80.5.6 integer 30000
.80.5.7 integer 0
.80.5.8 integer 3
.80.5.9 integer 0
.80.5.10 integer 0
.80.5.11 integer 900
.80.5.12 integer 10
.80.5.13 integer 1
.80.5.14 integer 10
.80.5.15 integer 10
.80.5.16 integer 300
.80.5.17 integer 1514
.80.5.18 integer 16
.80.5.19 integer 600
.80.5.20 integer 10
.80.5.21 integer 1
.80.5.22 integer 10
.80.5.23 integer 10
.80.5.24 integer 0
.80.5.25 integer 0
.80.5.26 integer 0
.80.5.27 integer 33554432
.80.5.28 integer 0
.80.5.29 integer 1
)";
    // Starts with a newline to match the line break that opens the raw string.
    std::string walked = "\n";
    SNMPOID o{};
    // The 1000-step bound ends a walk that never reports its end. A lone newline is the normal
    // end.
    for (int i = 0; i < 1000; ++i) {
        std::string a = next(o);
        if (a == "\n") break;
        // The three answer lines are split at the first two newlines. The value stops before the
        // final newline, hence the length a.size() - second - 2.
        size_t first = a.find('\n'), second = a.find('\n', first + 1);
        std::string oid = a.substr(0, first);
        walked += oid.substr(ROOT.size()) + " " + a.substr(first + 1, second - first - 1) + " " +
                  a.substr(second + 1, a.size() - second - 2) + "\n";
        // The served OID is parsed back and becomes the next request, so each step starts from the
        // object just answered.
        ASSERT_TRUE(trv::snmp_parse_oid(oid.c_str(), o)) << oid;
    }
    EXPECT_EQ(walked, expected);
}

// The objects the code serves are those the MIB declares, under the same
// node and number and with a type of the same kind, and no more.
TEST(SnmpMib, TheObjectsAreThoseOfTheMib) {
    // Reads the MIB text line by line with regular expressions rather than a MIB parser, so the
    // declaration layout must match these patterns.
    std::ifstream mib(TRV_MIB);
    ASSERT_TRUE(mib.is_open());
    struct Declared {
        std::string syntax, parent;
        int number = 0;
    };
    std::map<std::string, Declared> declared;
    std::map<std::string, int> groups; // table node -> its group
    std::string line, name;
    std::smatch m;
    const std::regex object(R"(^(\w+) OBJECT-TYPE)"), syntax(R"(^\s+SYNTAX\s+(\w+))"),
        under(R"(::= \{ (\w+) (\d+) \})"),
        node(R"(^(\w+) OBJECT IDENTIFIER ::= \{ trvObjects (\d+) \})");
    // An OBJECT-TYPE line opens a declaration, and its SYNTAX line and the closing ::= line belong
    // to that name. Clearing the name after ::= makes lines between declarations be ignored. Node
    // lines under trvObjects map each table node to its group number.
    while (std::getline(mib, line)) {
        if (std::regex_search(line, m, node)) groups[m[1]] = std::stoi(m[2]);
        if (std::regex_search(line, m, object)) name = m[1];
        if (name.empty()) continue;
        if (std::regex_search(line, m, syntax)) declared[name].syntax = m[1];
        if (std::regex_search(line, m, under)) {
            declared[name].parent = m[1];
            declared[name].number = std::stoi(m[2]);
            name.clear();
        }
    }
    // Maps the MIB's syntax keyword to the type names in answers. OCTET stands for OCTET STRING,
    // since the pattern captures one word.
    const std::map<std::string, std::string> kinds = {
        {"Integer32", "integer"},   {"Gauge32", "gauge"}, {"Counter32", "counter"},
        {"TimeTicks", "timeticks"}, {"OCTET", "string"},  {"IpAddress", "ipaddress"}};
    std::vector<trv::SNMPOBJECT> served = trv::snmp_objects();
    for (const trv::SNMPOBJECT &o : served) {
        SCOPED_TRACE(o.name);
        ASSERT_EQ(declared.count(o.name), 1u);
        const Declared &d = declared[o.name];
        EXPECT_EQ(d.parent, o.parent);
        // A scalar is numbered under its parent by its group and a column by its column. A
        // column's parent table node must itself carry the column's group.
        EXPECT_EQ(d.number, o.column ? o.column : o.group);
        if (o.column) {
            EXPECT_EQ(groups[o.parent], o.group);
        }
        EXPECT_EQ(kinds.at(d.syntax), o.type);
    }
    // Matching counts catch objects the MIB declares but the code does not serve.
    EXPECT_EQ(served.size(), declared.size());
}

TEST_F(Snmp, LongValuesAndBadRequests) {
    trv::INTERFACE &slot = d.t().ifs.slots[1];
    // A 507-character value does not fit an answer and gives a lone newline, while 506 characters
    // still do.
    memset(slot.dump_directory, 'x', 507);
    slot.dump_directory[507] = '\0';
    publish();
    EXPECT_EQ(get({40, 3, 1}), "\n"); // "string" and 507 characters
    slot.dump_directory[506] = '\0';
    publish();
    EXPECT_EQ(get({40, 3, 1}), answer(".40.3.1", "string", std::string(506, 'x')));

    // A missing field, no fields, empty text and negative numbers each answer a lone newline. An
    // unknown letter gets no answer at all, and text after the three fields is ignored.
    EXPECT_EQ(ask("g0001:0000"), "\n");
    EXPECT_EQ(ask("g"), "\n");
    EXPECT_EQ(ask(""), "\n");
    EXPECT_EQ(ask("x0001:0000:0000"), ""); // neither get nor get-next: no answer
    EXPECT_EQ(ask("g-001:-001:-001"), "\n");
    EXPECT_EQ(ask("n-001:0000:0000"), "\n");
    EXPECT_EQ(ask("g0001:0000:0000trailing"), answer(".1", "string", "1.896"));
}

TEST(SnmpOid, Parse) {
    struct Case {
        const char *text;
        bool ok;
        SNMPOID oid;
    };
    // clang-format off: one text a line
    const Case cases[] = {
        {".1.3.6.1.4.1.48213.1", true, {0, 0, 0}},
        {".1.3.6.1.4.1.48213.1.6.0", true, {6, 0, 0}},
        {".1.3.6.1.4.1.48213.1.70.36.1024", true, {70, 36, 1024}},
        {".1.3.6.1.4.1.48213.1.012.7", true, {12, 7, 0}},
        {".1.3.6.1.4.1.48213.1.99999.4294967296", true, {9999, 9999, 0}},
        {".1.3.6.1.4.1.48213.1.1.2.3.4", false, {}}, // 12 components
        {".1.3.6.1.4.1.48214.1.1", false, {}},       // another enterprise
        {".1.3.6.1.4.1.48213.2", false, {}},
        {".1.3.6.1.4.1.48213", false, {}},
        {"1.3.6.1.4.1.48213.1", false, {}},
        {".1.3.6.1.4.1.48213.1.", false, {}},
        {".1.3.6.1.4.1.48213.1..2", false, {}},
        {".1.3.6.1.4.1.48213.1.-2", false, {}},
        {".1.3.6.1.4.1.48213.1.2x", false, {}},
        {"", false, {}},
    };
    // clang-format on
    for (const Case &c : cases) {
        // Every field starts at -1, so a successful parse must write all three. Fields above 9999
        // clamp to 9999 even past 32 bits, a leading zero is accepted (012 gives 12), a scalar's
        // .0 instance parses to its group, and at most three components may follow the root.
        SNMPOID o{-1, -1, -1};
        EXPECT_EQ(trv::snmp_parse_oid(c.text, o), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(o.group, c.oid.group) << c.text;
            EXPECT_EQ(o.column, c.oid.column) << c.text;
            EXPECT_EQ(o.row, c.oid.row) << c.text;
        }
    }
    // Formatting pads each field to four digits, so the largest values fill the request exactly.
    char r[trv::SNMP_REQUEST_LEN + 1];
    trv::snmp_format_request('n', {9999, 36, 1024}, r);
    EXPECT_STREQ(r, "n9999:0036:1024");
}

// The front-end and the daemon's thread over the real pipes, while the main
// thread keeps publishing.
class SnmpPipes : public Snmp {
  protected:
    // Runs the front-end with a temporary file as its output and returns what it wrote, up to 4096
    // bytes. When code is given, the return code is handed back through it.
    std::string frontend(char letter, const char *oid_text, int *code = nullptr) {
        SNMPOID o;
        EXPECT_TRUE(trv::snmp_parse_oid(oid_text, o));
        FILE *f = tmpfile();
        int rc = trv::snmp_frontend(d.t(), letter, o, f);
        if (code) *code = rc;
        std::string text(4096, '\0');
        rewind(f);
        text.resize(fread(text.data(), 1, text.size(), f));
        fclose(f);
        return text;
    }
    // Builds a pipe path for this daemon instance under the fixture's directory. The front-end and
    // the thread resolve the same names.
    std::string path(const char *name) { return trv::instance_path(d.t(), d.dir(), name); }
};

TEST_F(SnmpPipes, ExchangeWithTheThread) {
    trv::snmp_open_pipes(d.t(), d.t().snmp);
    struct stat st;
    ASSERT_EQ(stat(path("trv.snmp%s.in").c_str(), &st), 0);
    // The request pipe must be writable by every user, mode 0666.
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    trv::snmp_thread_start(d.t(), d.t().snmp);

    std::atomic<bool> done{false};
    // A second thread publishes in a loop, so the SNMP thread reads the view while it is being
    // replaced.
    std::thread main_thread([&] {
        while (!done) publish();
    });
    int code = -1;
    EXPECT_EQ(frontend('n', ".1.3.6.1.4.1.48213.1", &code), answer(".1", "string", "1.896"));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(frontend('g', ".1.3.6.1.4.1.48213.1.6.0"), answer(".6", "timeticks", "0"));
    // A get for an object that does not exist makes the front-end write nothing yet still return
    // 0.
    EXPECT_EQ(frontend('g', ".1.3.6.1.4.1.48213.1.70.3.9", &code), ""); // no object
    EXPECT_EQ(code, 0);
    // Anyone may write into the request pipe: a request far too long is
    // dropped, and the thread goes on answering.
    {
        int fd = open(path("trv.snmp%s.in").c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        std::string junk(2000, 'n');
        EXPECT_EQ(write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
        close(fd);
        usleep(300'000); // the thread takes it before the next request
    }
    EXPECT_EQ(frontend('g', ".1.3.6.1.4.1.48213.1.6.0"), answer(".6", "timeticks", "0"));
    // A whole walk, each answer the next request.
    std::string oid = ROOT;
    int objects = 0;
    // The first line of each answer is the OID for the next request. The empty output at the end
    // stops the loop and leaves oid at the last object.
    for (; objects < 1000; ++objects) {
        std::string a = frontend('n', oid.c_str());
        if (a.empty()) break;
        oid = a.substr(0, a.find('\n'));
    }
    EXPECT_EQ(oid, ROOT + ".80.5.29");
    // 22 scalars, a slot of 8 columns, 2 networks, a server, 2 targets, 29 parameters
    EXPECT_EQ(objects, 22 + 8 + 2 * 8 + 18 + 2 * 37 + 29 * 5);
    // Stopping the publisher before join keeps join from waiting forever.
    done = true;
    main_thread.join();
}

TEST_F(SnmpPipes, NoDaemonNoWait) {
    int code = -1;
    // No pipes at all.
    EXPECT_EQ(frontend('g', ".1.3.6.1.4.1.48213.1.1", &code), "");
    // With no pipes the front-end returns at once with 69 and writes nothing.
    EXPECT_EQ(code, 69);
    // Pipes that nobody reads: the front-end gives up within its bound and
    // takes its request back.
    ASSERT_EQ(mkfifo(path("trv.snmp%s.in").c_str(), 0666), 0);
    // Creating the FIFOs by hand gives the front-end pipes to open but no thread reading them.
    ASSERT_EQ(mkfifo(path("trv.snmp%s.out").c_str(), 0644), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(frontend('g', ".1.3.6.1.4.1.48213.1.1", &code), "");
    EXPECT_EQ(code, 75);
    // The front-end must return 75 in under two seconds, not block on the unread pipe.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    int fd = open(path("trv.snmp%s.in").c_str(), O_RDWR | O_NONBLOCK);
    char buf[64];
    // Reading the request FIFO, opened read-write and nonblocking, fails with -1 because it is
    // empty. The front-end has taken back its unanswered request.
    EXPECT_EQ(read(fd, buf, sizeof buf), -1);
    close(fd);
}

TEST_F(SnmpPipes, PersistentProtocol) {
    trv::snmp_open_pipes(d.t(), d.t().snmp);
    trv::snmp_thread_start(d.t(), d.t().snmp);
    // PING answers PONG. A getnext from the last object and a get outside the subtree each answer
    // NONE. A set answers not-writable and consumes its value line. A getnext from 80.5.26 returns
    // 80.5.27. The empty line ends the session, so the last PING gets no reply.
    const std::string input = "PING\nget\n.1.3.6.1.4.1.48213.1.5\ngetnext\n"
                              ".1.3.6.1.4.1.48213.1.80.5.29\nget\n.1.3.6.1.4.1.9.1\n"
                              "set\n.1.3.6.1.4.1.48213.1.5\nstring x\ngetnext\n"
                              ".1.3.6.1.4.1.48213.1.80.5.26\n\nPING\n";
    FILE *in = fmemopen(const_cast<char *>(input.data()), input.size(), "r");
    FILE *out = tmpfile();
    trv::snmp_persist(
        d.t(), in, out, [](void *) { return true; }, nullptr);
    std::string text(4096, '\0');
    rewind(out);
    text.resize(fread(text.data(), 1, text.size(), out));
    fclose(in);
    fclose(out);
    EXPECT_EQ(text, "PONG\n" + answer(".5", "string", "lb-a") + "NONE\nNONE\nnot-writable\n" +
                        answer(".80.5.27", "integer", "33554432")); // ends at the empty line
}

} // namespace
