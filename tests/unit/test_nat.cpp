// The translation tables: outside ports, their search, expiry and the
// static tables.
#include "fixture.hpp"
#include "framebuilder.hpp"
#include "trv/command/writer.hpp"
#include "trv/common/clock.hpp"
#include "trv/engine/arphash.hpp"
#include "trv/engine/nat.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <vector>

using trv::test::Daemon;
using trv::test::ip4;

namespace {

// Fixture around one Daemon whose fake clock every test starts one second in. The helpers below
// convert ports to network order and back, so tests can write plain host numbers.
class Nat : public ::testing::Test {
  protected:
    void SetUp() override { advance(1); }
    // Steps the fake clock one second at a time and calls trv::uptime_seconds after each step. It
    // does not make a single jump of `seconds`.
    void advance(int seconds) {
        for (int i = 0; i < seconds; ++i) {
            d.platform.clock += 1;
            trv::uptime_seconds(d.t());
        }
    }
    trv::NATTABLE &tcp() { return d.t().nat_tcp; }
    // Host-order int to network-order be16. The cast keeps only the low 16 bits, so values above
    // 65535 are truncated.
    static trv::be16 port(int p) { return htons(static_cast<uint16_t>(p)); }
    // Gives the new entry's outside port in host order. It gives -1 when nat_create returns null,
    // as it does once every outside port is taken.
    int create(const char *addr, int iport) {
        trv::NATENTRY *e = trv::nat_create(d.t(), tcp(), ip4(addr), port(iport));
        return e ? ntohs(e->oport) : -1;
    }
    std::string show() {
        trv::StrOut o;
        trv::nat_show(d.t(), o);
        return o.text;
    }
    Daemon d;
};

// Trace: ports are handed out from 20000 upward (20000, 20001). With nextport forced to 65535,
// that port goes out, and the search wraps to 20000. It finds 20000 and 20001 taken and settles on
// 20002, which leaves four entries.
TEST_F(Nat, OutsidePortsFrom20000WrappingAndSkippingPortsInUse) {
    EXPECT_EQ(create("10.0.0.5", 40000), 20000);
    EXPECT_EQ(create("10.0.0.5", 40001), 20001);
    // After 65535 comes 20000; ports still in use are skipped.
    tcp().nextport = 65535;
    EXPECT_EQ(create("10.0.0.6", 1), 65535);
    EXPECT_EQ(create("10.0.0.6", 2), 20002);
    EXPECT_EQ(tcp().count, 4);
    // The same pair keeps its port.
    trv::NATENTRY *e = trv::nat_lookup(d.t(), tcp(), ip4("10.0.0.5"), port(40001));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ntohs(e->oport), 20001);
    // nat_lookup_port searches by outside port alone. 20003 was never handed out, so it finds
    // nothing.
    EXPECT_EQ(trv::nat_lookup_port(d.t(), tcp(), port(20001)), e);
    EXPECT_EQ(trv::nat_lookup_port(d.t(), tcp(), port(20003)), nullptr);
    // A given port that is taken leaves its entry as it was.
    EXPECT_EQ(trv::nat_new(d.t(), tcp(), ip4("10.9.9.9"), port(7), port(20001)), e);
    EXPECT_EQ(e->iaddr, ip4("10.0.0.5"));
}

TEST_F(Nat, BucketFormulaWrapsIn32Bits) {
    // 150.1.2.3 port 0x1234: the fold passes 2^32 on the way.
    uint64_t h = 150;
    // The fold is h = h*31 + next, mod 2^32, over the four address bytes and then the port's high
    // and low bytes. Worked: 150 → 4651 → 144183 → 4469676 → 138559974. Then 138559974*31+52 =
    // 4295359246, which wraps to 391950 before the final % NAT_BUCKETS.
    for (uint64_t next : {1, 2, 3, 0x12, 0x34}) h = (h * 31 + next) % (uint64_t{1} << 32);
    EXPECT_EQ(trv::nat_bucket(ip4("150.1.2.3"), htons(0x1234)), h % trv::NAT_BUCKETS);
    int oport = create("150.1.2.3", 0x1234);
    ASSERT_GT(oport, 0);
    trv::NATENTRY *e = trv::nat_lookup(d.t(), tcp(), ip4("150.1.2.3"), htons(0x1234));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ntohs(e->oport), oport);
}

TEST_F(Nat, EveryPortInUseRefusesNewEntriesAndSaysSoOnceASecond) {
    // Fills every outside port from NAT_PORT_FIRST up to NAT_PORTS-1 with explicit nat_new calls,
    // each using the same number as inside and outside port.
    for (int p = trv::NAT_PORT_FIRST; p < trv::NAT_PORTS; ++p)
        ASSERT_NE(trv::nat_new(d.t(), tcp(), ip4("10.1.0.1"), port(p), port(p)), nullptr);
    EXPECT_EQ(tcp().count, trv::NAT_PORTS - trv::NAT_PORT_FIRST);
    EXPECT_EQ(create("10.0.0.7", 1), -1);
    EXPECT_EQ(create("10.0.0.7", 2), -1);
    // Both refusals fall in the same second of the fake clock. The counter rises with each
    // refusal, while the log gets the message once.
    EXPECT_EQ(tcp().exhausted, 2u);
    trv::StrOut log;
    trv::log_show(d.t(), log);
    // find equal to rfind means at most one occurrence. The next check makes sure there is at
    // least one.
    EXPECT_EQ(log.text.find("outside port"), log.text.rfind("outside port"));
    EXPECT_NE(log.text.find("outside port"), std::string::npos);
    std::string shown = d.out("show nat");
    EXPECT_NE(shown.find("    new translations refused, every outside port in use: 2\n"),
              std::string::npos)
        << shown.substr(0, 200);
}

TEST_F(Nat, IdleEntriesExpireAndTheirPortAnswersNoMore) {
    d.run("set nattimeout 10");
    // Both entries are made at second 1. Only `busy` is looked up again, once in each of the 11
    // following seconds. So `idle` ends 11 s past its last use against the 10 s timeout, and
    // `busy` ends 0 s past.
    int idle = create("10.0.0.5", 1000);
    int busy = create("10.0.0.6", 1000);
    trv::NATENTRY *log_sync = nullptr;
    (void)log_sync;
    for (int second = 0; second < 11; ++second) {
        advance(1);
        trv::nat_lookup_port(d.t(), tcp(), port(busy)); // in use every second
    }
    // Past the timeout the scan reaches both; only the idle one goes.
    for (int step = 0; step < 4; ++step) trv::nat_scan_step(d.t(), tcp());
    EXPECT_EQ(trv::nat_lookup_port(d.t(), tcp(), port(idle)), nullptr);
    EXPECT_NE(trv::nat_lookup_port(d.t(), tcp(), port(busy)), nullptr);
    EXPECT_EQ(tcp().count, 1);
    // Its port is free again for the next search that comes round to it.
    tcp().nextport = idle;
    EXPECT_EQ(create("10.0.0.8", 1), idle);
}

TEST_F(Nat, NewAndRefreshedEntriesGoToTheSyncHook) {
    // Static, so the captureless lambda below can reach it. It is cleared first because a static
    // outlives a single run of the test.
    static std::vector<int> synced;
    synced.clear();
    d.t().hooks.nat_sync = [](trv::EngineState &, const trv::NATTABLE &, const trv::IP4ADDR &,
                              trv::be16, trv::be16 oport) { synced.push_back(ntohs(oport)); };
    // Trace: made at second 1 and synced. A use at second 6 is only 5 s after that copy. A use at
    // second 11 is 10 s after it and is synced again. nat_new with a given outside port does not
    // call the hook.
    int p = create("10.0.0.5", 1000);
    EXPECT_EQ(synced, std::vector<int>{p}); // made
    advance(5);
    trv::nat_lookup(d.t(), tcp(), ip4("10.0.0.5"), port(1000));
    EXPECT_EQ(synced.size(), 1u); // used, within natsynciv
    advance(5);
    trv::nat_lookup(d.t(), tcp(), ip4("10.0.0.5"), port(1000));
    EXPECT_EQ(synced.size(), 2u); // used natsynciv (10 s) after the last copy
    trv::nat_new(d.t(), tcp(), ip4("10.0.0.9"), port(1), port(30000)); // from the peer
    EXPECT_EQ(synced.size(), 2u);
}

TEST_F(Nat, StaticTablesKeyedByAddressProtocolAndPort) {
    trv::NATHASH &in = d.t().nat_in;
    const trv::IP4ADDR pub = ip4("192.0.2.5"), inside = ip4("10.0.0.5"), other = ip4("10.0.0.6");
    // Keys are (address, protocol, port). Port 0 and port 80 are different keys. Inserting an
    // existing key replaces `mapped` without raising `count`. The same address and port under
    // protocol 17 is a different key and is not found.
    trv::nh_insert(d.t(), in, pub, 6, 0, inside);
    trv::nh_insert(d.t(), in, pub, 6, htons(80), inside);
    trv::nh_insert(d.t(), in, pub, 6, 0, other); // the same key: a new mapping
    EXPECT_EQ(in.count, 2);
    ASSERT_NE(trv::nh_lookup(in, pub, 6, 0), nullptr);
    EXPECT_EQ(trv::nh_lookup(in, pub, 6, 0)->mapped, other);
    EXPECT_EQ(trv::nh_lookup(in, pub, 17, 0), nullptr);
    int walked = 0;
    trv::nh_walk(in, [&](const trv::NHENTRY &) { ++walked; });
    EXPECT_EQ(walked, 2);
    // Deleting the port-0 key leaves the port-80 key of the same address and protocol in place.
    trv::nh_delete(in, pub, 6, 0);
    EXPECT_EQ(trv::nh_lookup(in, pub, 6, 0), nullptr);
    EXPECT_NE(trv::nh_lookup(in, pub, 6, htons(80)), nullptr);
    EXPECT_EQ(in.count, 1);
}

TEST_F(Nat, ShowListsNewestFirstUpToNatdlimitPlusOne) {
    // "entry" is singular for one and plural otherwise, including zero. The age is in seconds
    // since the entry was made: made at second 1, shown at second 4, so age 3.
    EXPECT_EQ(show(), "  TCP: 0 entries\n  UDP: 0 entries\n");
    create("10.0.0.5", 1000);
    advance(3);
    EXPECT_EQ(show(), "  TCP: 1 entry\n"
                      "    ip-address      iport  oport  age\n"
                      "    --------------- -----  ----- ----\n"
                      "    10.0.0.5         1000  20000    3\n"
                      "  UDP: 0 entries\n");
    // Fourteen more entries at second 4, outside ports 20001..20014. Rows go newest first, so
    // 20014 leads. With natdlimit 10, eleven rows run down to 20004 and then the note, which
    // leaves out 20003 and everything older.
    for (int i = 1; i < 15; ++i) create("10.0.0.5", 1000 + i);
    std::string text = show();
    EXPECT_NE(text.find("  TCP: 15 entries\n"), std::string::npos);
    EXPECT_NE(text.find("    10.0.0.5         1014  20014    0\n"), std::string::npos); // first
    // natdlimit 10: eleven rows, then the note
    EXPECT_NE(
        text.find("    10.0.0.5         1004  20004    0\n  ... remaining entries not shown\n"),
        std::string::npos);
    EXPECT_EQ(text.find("20003"), std::string::npos);
}

// `tnat` with a network for the public addresses (198.51.100.0/24 on eth1).
class Tnat : public Nat {
  protected:
    // Builds network 1 on a fake eth1 and checks that each command prints nothing. It then reads
    // the peer socket without blocking until recv reports nothing. This discards what setup sent,
    // so later reads see only frames the test itself causes.
    void SetUp() override {
        Nat::SetUp();
        d.fake_interface("eth1", &peer);
        for (const char *line :
             {"network 1 addr 198.51.100.0", "network 1 mask 255.255.255.0",
              "network 1 real 198.51.100.2", "network 1 interface eth1", "commit network 1"})
            ASSERT_EQ(d.out(line), "") << line;
        while (recv(peer, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
    }
    // `in` searches the inbound static table by public address, and `out` searches the outbound
    // one by inside address. Protocol is the IP protocol number (6 TCP, 17 UDP).
    const trv::NHENTRY *in(const char *pub, int protocol, int p) {
        return trv::nh_lookup(d.t().nat_in, ip4(pub), static_cast<uint8_t>(protocol), port(p));
    }
    const trv::NHENTRY *out(const char *inside, int protocol, int p) {
        return trv::nh_lookup(d.t().nat_out, ip4(inside), static_cast<uint8_t>(protocol), port(p));
    }
    std::string conf() {
        trv::StrOut o;
        trv::conf_write(d.t(), o);
        return o.text;
    }
    int peer = -1;
    unsigned char buf[2048];
};

TEST_F(Tnat, BothTablesAndThePublicAddressAsAnOwnOne) {
    // One tnat line fills both tables in opposite directions. It also adds the public address to
    // the ARP table as a vip of network 1.
    EXPECT_EQ(d.out("tnat 10.0.0.5 198.51.100.5 tcp 80"), "");
    ASSERT_NE(in("198.51.100.5", 6, 80), nullptr);
    EXPECT_EQ(in("198.51.100.5", 6, 80)->mapped, ip4("10.0.0.5"));
    ASSERT_NE(out("10.0.0.5", 6, 80), nullptr);
    EXPECT_EQ(out("10.0.0.5", 6, 80)->mapped, ip4("198.51.100.5"));
    const trv::ARPENTRY *e = trv::ah_lookup(d.t().arp, ip4("198.51.100.5"));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->vip, 1);
    EXPECT_EQ(e->vis, 0); // not a `vip` line of the configuration
    EXPECT_EQ(e->net, 1);
    // announced: a gratuitous ARP for it
    ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
    // 42 bytes is a 14-byte Ethernet header plus a 28-byte ARP body. Bytes 12-13 carry EtherType
    // 0x0806 (ARP). Offset 38 is the ARP target protocol address.
    ASSERT_GE(n, 42);
    EXPECT_EQ(buf[12], 0x08);
    EXPECT_EQ(buf[13], 0x06);
    EXPECT_EQ(trv::ip4_at(buf + 38), ip4("198.51.100.5"));

    // "any" is port 0, for adding and for removing
    EXPECT_EQ(d.out("tnat 10.0.0.6 198.51.100.6 udp any"), "");
    ASSERT_NE(in("198.51.100.6", 17, 0), nullptr);
    // Removal with "any" (port 0) clears both tables and drops the public address from the ARP
    // table.
    EXPECT_EQ(d.out("no tnat 10.0.0.6 198.51.100.6 udp any"), "");
    EXPECT_EQ(in("198.51.100.6", 17, 0), nullptr);
    EXPECT_EQ(out("10.0.0.6", 17, 0), nullptr);
    EXPECT_EQ(trv::ah_lookup(d.t().arp, ip4("198.51.100.6")), nullptr);
    EXPECT_NE(in("198.51.100.5", 6, 80), nullptr); // the other stays
}

TEST_F(Tnat, ArgumentErrorsAndAPublicAddressOutsideEveryNetwork) {
    struct Case {
        const char *line, *error;
    };
    const Case cases[] = {
        {"tnat 10.0.0.300 198.51.100.5 tcp 80", "invalid ip4-address 10.0.0.300"},
        {"tnat 10.0.0.5 x tcp 80", "invalid ip4-address x"},
        {"tnat 10.0.0.5 198.51.100.5 icmp 80", "invalid protocol specifier icmp"},
        {"no tnat 10.0.0.5 198.51.100.5 sctp any", "invalid protocol specifier sctp"},
    };
    // Each malformed line reports its error through errtext. The sum of counts then shows that
    // none of them added an entry.
    for (const Case &c : cases) {
        d.run(c.line);
        EXPECT_EQ(d.errtext(), c.error) << c.line;
    }
    EXPECT_EQ(d.t().nat_in.count + d.t().nat_out.count, 0);
    // Outside every enabled network: said, and translated all the same.
    d.run("tnat 10.0.0.7 203.0.113.7 tcp any");
    EXPECT_EQ(d.errtext(), "no network for 203.0.113.7");
    EXPECT_NE(in("203.0.113.7", 6, 0), nullptr);
    EXPECT_NE(out("10.0.0.7", 6, 0), nullptr);
}

TEST_F(Tnat, SavedAsABlockAndLoadedBackTheSame) {
    // The block form: "tnat {" opens it, each line inside is one mapping, and "}" closes it. None
    // of them print anything.
    for (const char *line :
         {"tnat {", "10.0.0.5 198.51.100.5 tcp 80", "10.0.0.6 198.51.100.6 udp any", "}"})
        EXPECT_EQ(d.out(line), "") << line;
    std::string text = conf();
    EXPECT_NE(text.find("tnat      {\n"
                        "          10.0.0.5 198.51.100.5 tcp 80\n"
                        "          10.0.0.6 198.51.100.6 udp any\n"
                        "}         \n"),
              std::string::npos)
        << text;
    // The section stands between the own addresses and the servers.
    EXPECT_LT(text.find("tnat "), text.find("end of configuration"));

    Daemon fresh;
    int other = -1;
    // The saved text names interface eth1, so the fresh daemon needs its own eth1 to load it.
    fresh.fake_interface("eth1", &other);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) fresh.run(line);
    trv::StrOut again;
    trv::conf_write(fresh.t(), again);
    // Compares from the first "Torvane" onward, so text before it is left out. substr throws if
    // the word is absent, which fails the test.
    auto body = [](const std::string &s) { return s.substr(s.find("Torvane")); };
    EXPECT_EQ(body(again.text), body(text));
}

} // namespace
