// The VRRP instance: its command, the frames it sends (against bytes laid
// out by hand and a checksum computed here), its states and timers, what it
// accepts from the segment, and the copies of sessions and translations.
#include "fixture.hpp"
#include "framebuilder.hpp"
#include "trv/common/clock.hpp"
#include "trv/engine/arphash.hpp"
#include "trv/engine/dispatch.hpp"
#include "trv/engine/drops.hpp"
#include "trv/engine/nat.hpp"
#include "trv/engine/sessions.hpp"
#include "trv/process/tick.hpp"
#include "trv/vrrp/vrrp.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <vector>

using trv::test::Bytes;
using trv::test::ip4;

namespace {

// The Internet checksum, written out here rather than taken from the
// daemon, so that a wrong sum in both places cannot agree.
uint16_t internet_sum(const unsigned char *p, size_t n) {
    uint64_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint64_t>(p[i] << 8 | p[i + 1]);
    if (n % 2) sum += static_cast<uint64_t>(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

constexpr const char *REAL = "198.51.100.2";
constexpr const char *PEER = "198.51.100.3"; // the other node's real address

// Network 1 (real 198.51.100.2, virt .1) on eth1, network 2 on eth2; server
// 1 on 198.51.100.10; the VRRP instance with VRID 7 on network 1.
class Vrrp : public ::testing::Test {
  protected:
    void SetUp() override {
        eth1 = d.fake_interface("eth1", &peer1);
        eth2 = d.fake_interface("eth2", &peer2);
        tick_clock(1);
        for (const char *line :
             {"network 1 addr 198.51.100.0", "network 1 mask 255.255.255.0",
              "network 1 real 198.51.100.2", "network 1 virt 198.51.100.1",
              "network 1 interface eth1", "network 2 addr 203.0.113.0",
              "network 2 mask 255.255.255.0", "network 2 real 203.0.113.2",
              "network 2 interface eth2", "commit networks 1,2", "target 1 ipaddr 203.0.113.11",
              "target 1 port 80", "server 1 ipaddr 198.51.100.10", "server 1 port 80",
              "server 1 targets 1", "commit target 1", "commit server 1"})
            d.run(line); // the target has no health check: warnings
        ASSERT_TRUE(d.t().cfg.servers[1].enabled);
        sent(peer1);
        sent(peer2);
    }
    void configure(int priority) {
        for (const std::string &line : std::vector<std::string>{
                 "vrrp priority " + std::to_string(priority), "vrrp vrid 7", "vrrp network 1"})
            ASSERT_EQ(d.out(line), "") << line;
    }
    void tick_clock(int seconds) {
        d.platform.clock += seconds;
        trv::uptime_seconds(d.t());
    }
    // One second passes and the tick runs.
    void second() {
        tick_clock(1);
        trv::periodic_tick(d.t());
    }
    std::vector<Bytes> sent(int peer) { return trv::test::frames_sent(peer); }
    // The frames to the VRRP group address among those sent on eth1; a
    // backup's requests for a copy go to `requests`.
    std::vector<Bytes> adverts() {
        std::vector<Bytes> out;
        for (Bytes &f : sent(peer1))
            if (f.size() >= 42 && f[0] == 0x01 && f[5] == 0x12)
                (f[34] == trv::VRRP_BULK_REQUEST ? requests : out).push_back(f);
        return out;
    }
    std::vector<Bytes> requests;
    // A frame from the peer node, as a standard router would send it.
    Bytes peer_frame(uint8_t type, int priority, const char *from = PEER, uint8_t ttl = 255,
                     uint8_t auth = 0, uint8_t vrid = 7) {
        Bytes f(type == trv::VRRP_ADVERT ? 50 : trv::VRRP_SYNC_LEN, 0);
        const unsigned char head[] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x12, 0x00, 0x00,
                                      0x5e, 0x00, 0x01, 0x07, 0x08, 0x00, 0x45, 0x00};
        memcpy(f.data(), head, sizeof head);
        f[16] = 0;
        f[17] = static_cast<uint8_t>(f.size() - 14);
        f[20] = 0x40;
        f[22] = ttl;
        f[23] = 112;
        trv::IP4ADDR a = ip4(from);
        memcpy(&f[26], a.b, 4);
        f[30] = 224;
        f[33] = 18;
        f[34] = type;
        f[35] = vrid;
        f[36] = static_cast<uint8_t>(priority);
        f[37] = type == trv::VRRP_ADVERT ? 0 : 6;
        f[38] = auth;
        f[39] = 1;
        return f;
    }
    void receive(Bytes f, int slot = -1) {
        trv::dispatch(d.t(), slot < 0 ? eth1 : slot, f.data(), static_cast<int>(f.size()));
    }
    int state() { return d.t().vrrp.state; }
    uint64_t drops(trv::DropReason r) { return d.t().drops.count[r]; }

    trv::test::Daemon d;
    int eth1 = -1, eth2 = -1, peer1 = -1, peer2 = -1;
};

TEST_F(Vrrp, CommandChecksAndTexts) {
    d.run("vrrp vrid 9");
    const struct {
        const char *line;
        const char *error; // nullptr: accepted
    } cases[] = {
        {"vrrp vrid 0", "invalid vrid (valid 1-255)"},
        {"vrrp vrid 256", "invalid vrid (valid 1-255)"},
        {"vrrp vrid 0x10", "invalid vrid (valid 1-255)"},
        {"vrrp priority 0", "invalid priority (valid 1-255, 255=master)"},
        {"vrrp priority 300", "invalid priority (valid 1-255, 255=master)"},
        {"vrrp network 11", "invalid network index"},
        {"vrrp network 0", "invalid network index"},
        {"vrrp tracking maybe", "invalid vrrp tracking parameter (enable|disable)"},
        {"vrrp frobnicate 1", "invalid vrrp subcommand"},
        {"vrrp now", "argument error"},
        {"no vrrp vrid 9", "not revertable"},
        {"vrrp tracking enable", nullptr},
        {"vrrp mscript \"/bin/true master\"", nullptr},
    };
    for (const auto &c : cases) {
        std::string got = d.out(c.line);
        if (c.error)
            EXPECT_NE(got.find(c.error), std::string::npos) << c.line << ": " << got;
        else
            EXPECT_EQ(got, "") << c.line;
    }
    EXPECT_EQ(d.t().vrrp.vrid, 9); // the refused values left it alone
    EXPECT_EQ(d.t().vrrp.vrrp_mac.b[5], 9);
    EXPECT_EQ(d.t().vrrp.tracking, 1);
    EXPECT_STREQ(d.t().vrrp.mscript, "/bin/true master");

    // Saved as a block that reads back the same.
    d.run("vrrp priority 100");
    d.run("vrrp network 1");
    std::string block = d.out("show conf vrrp");
    EXPECT_NE(block.find("vrrp      {\n"), std::string::npos) << block;
    for (const char *line : {"vrid 9\n", "priority 100\n", "network 1\n", "tracking enable\n",
                             "mscript \"/bin/true master\"\n"})
        EXPECT_NE(block.find(line), std::string::npos) << line << block;
    d.run("vrrp vrid none");
    EXPECT_EQ(d.t().vrrp.vrid, 0);
    EXPECT_EQ(d.t().vrrp.vrrp_mac.b[5], 0);
}

TEST_F(Vrrp, MasterAtOnceWithPriority255AndItsAdvertisementsByteForByte) {
    EXPECT_EQ(d.out("show vrrp"), "  state     OFF\n");
    configure(255);
    EXPECT_EQ(state(), trv::VRRP_MASTER);
    auto first = adverts();
    ASSERT_EQ(first.size(), 1u);
    // Sent before the addresses moved to the shared MAC: no address listed.
    const Bytes want_head = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x12, 0x00, 0x00, 0x5e, 0x00,
                             0x01, 0x07, 0x08, 0x00, 0x45, 0x00, 0x00, 36,   0x00, 0x00,
                             0x40, 0x00, 255,  112,  0,    0,    198,  51,   100,  2,
                             224,  0,    0,    18,   0x21, 7,    255,  0,    0,    1};
    Bytes f = first[0];
    ASSERT_EQ(f.size(), 50u);
    Bytes head(f.begin(), f.begin() + 40);
    head[24] = head[25] = 0;
    EXPECT_EQ(head, want_head);
    unsigned char ip[20];
    memcpy(ip, &f[14], 20);
    ip[10] = ip[11] = 0;
    EXPECT_EQ(f[24] << 8 | f[25], internet_sum(ip, 20));
    unsigned char msg[16];
    memcpy(msg, &f[34], 16);
    msg[6] = msg[7] = 0;
    EXPECT_EQ(f[40] << 8 | f[41], internet_sum(msg, 16));

    // A second later the shared addresses are listed.
    second();
    auto next = adverts();
    ASSERT_EQ(next.size(), 1u);
    f = next[0];
    ASSERT_GE(f[37], 2); // the virtual server and the network's virt
    ASSERT_EQ(f.size(), 50u + 4u * f[37]);
    EXPECT_EQ(f[17], 36 + 4 * f[37]);
    std::vector<std::string> listed;
    for (int i = 0; i < f[37]; ++i) {
        char a[16];
        snprintf(a, sizeof a, "%d.%d.%d.%d", f[42 + 4 * i], f[43 + 4 * i], f[44 + 4 * i],
                 f[45 + 4 * i]);
        listed.push_back(a);
    }
    EXPECT_NE(std::find(listed.begin(), listed.end(), "198.51.100.10"), listed.end());
    EXPECT_NE(std::find(listed.begin(), listed.end(), "198.51.100.1"), listed.end());
    EXPECT_EQ(std::find(listed.begin(), listed.end(), REAL), listed.end());
    Bytes vmsg(f.begin() + 34, f.end() - 8);
    vmsg[6] = vmsg[7] = 0;
    EXPECT_EQ(f[40] << 8 | f[41], internet_sum(vmsg.data(), vmsg.size()));

    std::string shown = d.out("show vrrp");
    EXPECT_EQ(shown.rfind("  state     MASTER\n  vrid      7\n  priority  255\n"
                          "  sync      unauthenticated\n  ipaddr0   ",
                          0),
              0u)
        << shown;
    EXPECT_NE(shown.find("198.51.100.10\n"), std::string::npos) << shown;
}

TEST_F(Vrrp, EffectivePriorityWithTracking) {
    // Target 1 is down (registered, enabled, no answer yet), target 2
    // registered but disabled.
    d.run("target 2 ipaddr 203.0.113.12");
    d.run("target 2 port 80");
    d.run("server 2 ipaddr 198.51.100.11");
    d.run("server 2 port 80");
    d.run("server 2 targets 2");
    d.run("commit target 2");
    d.run("commit server 2");
    d.run("disable target 2");
    d.t().cfg.targets[1].trackval = 30;
    d.t().trun[1].status = 0;
    d.t().cfg.targets[2].trackval = 80;
    d.run("vrrp tracking enable");
    const struct {
        int priority, want;
        const char *line;
    } cases[] = {
        {100, 1, "  tracking  priority degraded to 1\n"},
        {255, 255, "  tracking  priority not degraded\n"},
        {1, 1, "  tracking  priority not degraded\n"},
    };
    for (const auto &c : cases) {
        d.t().vrrp.state = trv::VRRP_INITIALIZE;
        configure(c.priority);
        EXPECT_EQ(trv::vrrp_effective_priority(d.t()), c.want) << c.priority;
        std::string shown = d.out("show vrrp");
        EXPECT_NE(shown.find(c.line), std::string::npos) << shown;
    }
    EXPECT_EQ(state(), trv::VRRP_BACKUP); // priority 1 leaves it a backup
}

// The notify scripts run once per change of state, in a thread of their own.
std::vector<std::string> scripts_run;
void record_script(trv::EngineState &, const char *command) {
    scripts_run.push_back(command);
}

TEST_F(Vrrp, BackupTakesOverInTheFourthSilentSecond) {
    scripts_run.clear();
    d.t().hooks.run_detached = record_script;
    d.run("vrrp mscript \"/bin/echo master\"");
    d.run("vrrp bscript \"/bin/echo backup\"");
    configure(100);
    EXPECT_EQ(state(), trv::VRRP_BACKUP);
    EXPECT_TRUE(adverts().empty()); // a backup starts silently
    receive(peer_frame(trv::VRRP_ADVERT, 150));
    for (int s = 1; s <= 3; ++s) {
        second();
        EXPECT_EQ(state(), trv::VRRP_BACKUP) << s;
    }
    EXPECT_TRUE(adverts().empty());
    second();
    EXPECT_EQ(state(), trv::VRRP_MASTER);
    EXPECT_EQ(adverts().size(), 1u);
    EXPECT_EQ(scripts_run, (std::vector<std::string>{"/bin/echo backup", "/bin/echo master"}));

    // The peer resigns: priority 0 at a master is answered at once.
    receive(peer_frame(trv::VRRP_ADVERT, 0));
    EXPECT_EQ(adverts().size(), 1u);
    EXPECT_EQ(state(), trv::VRRP_MASTER);
}

// The instance runs only while its network is enabled: leaving it (disable,
// or edit, which unregisters too) stops it as `vrrp network none` would, a
// master resigning, and a backup no longer takes over on a segment it does
// not serve; enabling the network again starts it, even when a later number
// of the same command fails.
TEST_F(Vrrp, TheInstanceFollowsItsNetwork) {
    const struct {
        int priority;
        const char *leave, *back;
    } cases[] = {
        {255, "disable network 1", "enable network 1"},
        {100, "disable network 1", "enable network 1"},
        {255, "edit network 1", "commit network 1"},
        {100, "edit network 1", "commit network 1"},
        {255, "disable network 1", "enable network 1,11"},
    };
    const trv::ETHADDR own_server_mac = {{0x06, 0x00, 198, 51, 100, 10}};
    for (const auto &c : cases) {
        std::string what = std::to_string(c.priority) + " " + c.leave + " / " + c.back;
        d.run("vrrp network none");
        configure(c.priority);
        int running = c.priority == 255 ? trv::VRRP_MASTER : trv::VRRP_BACKUP;
        ASSERT_EQ(state(), running) << what;
        adverts();

        d.run(c.leave);
        EXPECT_EQ(state(), trv::VRRP_INITIALIZE) << what;
        auto resigned = adverts();
        if (running == trv::VRRP_MASTER) {
            ASSERT_EQ(resigned.size(), 1u) << what;
            EXPECT_EQ(resigned[0][36], 0) << what;
        } else {
            EXPECT_TRUE(resigned.empty()) << what;
        }
        EXPECT_EQ(d.out("show vrrp"), "  state     OFF\n") << what;
        const trv::ARPENTRY *e = trv::ah_lookup(d.t().arp, ip4("198.51.100.10"));
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->ethaddr, own_server_mac) << what;
        for (int s = 0; s < 6; ++s) second();
        EXPECT_EQ(state(), trv::VRRP_INITIALIZE) << what; // no takeover
        EXPECT_TRUE(adverts().empty()) << what;

        d.run(c.back);
        EXPECT_EQ(state(), running) << what;
        EXPECT_EQ(d.t().vrrp.vrrp_mac, trv::ah_lookup(d.t().arp, ip4("198.51.100.10"))->ethaddr)
            << what;
        second(); // a master advertises at its start and at the tick
        EXPECT_EQ(adverts().size(), running == trv::VRRP_MASTER ? 2u : 0u) << what;
    }

    // Moved to another network, it resigns on the old one and runs on the new.
    d.run("vrrp network none");
    configure(255);
    adverts();
    sent(peer2);
    d.run("vrrp network 2");
    auto old_segment = adverts();
    ASSERT_EQ(old_segment.size(), 1u);
    EXPECT_EQ(old_segment[0][36], 0);
    EXPECT_EQ(state(), trv::VRRP_MASTER);
    second();
    EXPECT_TRUE(adverts().empty());
    int on_new = 0;
    for (const Bytes &f : sent(peer2))
        if (f.size() >= 42 && f[0] == 0x01 && f[5] == 0x12 && f[36] == 255) ++on_new;
    EXPECT_GE(on_new, 1);
}

TEST_F(Vrrp, PreemptAndPriority0AtABackup) {
    configure(100);
    // Preemption waits for the master's copy of everything once the master
    // has begun to send it: without it the master's clients would be reset.
    // A master that never answers (a standard router) sends none.
    enum { SILENT, STARTED, COMPLETE };
    const struct {
        int preempt, priority, copy;
        bool takes_over;
    } cases[] = {{0, 50, COMPLETE, false},
                 {1, 50, COMPLETE, true},
                 {1, 50, STARTED, false},
                 {1, 50, SILENT, true},
                 {1, 150, COMPLETE, false}};
    for (const auto &c : cases) {
        d.t().vrrp.state = trv::VRRP_INITIALIZE;
        d.run("vrrp priority 100");
        d.run("set vrrppreempt " + std::to_string(c.preempt));
        receive(peer_frame(trv::VRRP_ADVERT, c.priority));
        if (c.copy != SILENT) receive(peer_frame(trv::VRRP_NAT_SYNC, c.priority));
        if (c.copy == COMPLETE) receive(peer_frame(trv::VRRP_BULK_END, c.priority));
        for (int s = 0; s < 5; ++s) {
            receive(peer_frame(trv::VRRP_ADVERT, c.priority));
            second();
        }
        EXPECT_EQ(state() == trv::VRRP_MASTER, c.takes_over)
            << c.preempt << " " << c.priority << " " << c.copy;
    }
    // Priority 0 from the master: the next tick takes over.
    d.t().vrrp.state = trv::VRRP_INITIALIZE;
    d.run("vrrp priority 100");
    receive(peer_frame(trv::VRRP_ADVERT, 150));
    receive(peer_frame(trv::VRRP_ADVERT, 0));
    second();
    EXPECT_EQ(state(), trv::VRRP_MASTER);
}

TEST_F(Vrrp, AMasterGivesWayToHigherPriorityOrEqualPriorityFromAHigherAddress) {
    const struct {
        int priority;
        const char *from;
        int want;
    } cases[] = {
        {101, "198.51.100.1", trv::VRRP_BACKUP},
        {100, "198.51.100.3", trv::VRRP_BACKUP},
        {100, "198.51.100.1", trv::VRRP_MASTER},
        {99, "198.51.100.200", trv::VRRP_MASTER},
    };
    configure(100);
    for (const auto &c : cases) {
        d.t().vrrp.state = trv::VRRP_MASTER;
        receive(peer_frame(trv::VRRP_ADVERT, c.priority, c.from));
        EXPECT_EQ(state(), c.want) << c.priority << " " << c.from;
    }
}

TEST_F(Vrrp, FramesFailingAReceiveCheckChangeNothing) {
    configure(100);
    d.t().vrrp.state = trv::VRRP_MASTER;
    Bytes type31 = peer_frame(trv::VRRP_ADVERT, 200);
    type31[34] = 0x31;
    Bytes short_frame = peer_frame(trv::VRRP_ADVERT, 200);
    short_frame.resize(40);
    const struct {
        const char *what;
        Bytes frame;
        int slot;
    } cases[] = {
        {"TTL 254", peer_frame(trv::VRRP_ADVERT, 200, PEER, 254), eth1},
        {"authentication type 1", peer_frame(trv::VRRP_ADVERT, 200, PEER, 255, 1), eth1},
        {"byte 0x31", type31, eth1},
        {"another VRID", peer_frame(trv::VRRP_ADVERT, 200, PEER, 255, 0, 8), eth1},
        {"own address", peer_frame(trv::VRRP_ADVERT, 200, REAL), eth1},
        {"another segment", peer_frame(trv::VRRP_ADVERT, 200), eth2},
        {"too short", short_frame, eth1},
    };
    uint64_t before = drops(trv::DROP_VRRP_CHECK);
    for (const auto &c : cases) {
        receive(c.frame, c.slot);
        EXPECT_EQ(state(), trv::VRRP_MASTER) << c.what;
    }
    EXPECT_EQ(drops(trv::DROP_VRRP_CHECK), before + std::size(cases));
}

// A master under a flood copies every new session: the backup's table is
// bounded the same way, and its targets' counts follow the evictions.
TEST_F(Vrrp, SessionsCopiedToABackupKeepItsTableWithinTheBound) {
    d.run("set sessionmax 65536");
    configure(100);
    receive(peer_frame(trv::VRRP_ADVERT, 200));
    ASSERT_EQ(state(), trv::VRRP_BACKUP);
    Bytes sync = peer_frame(trv::VRRP_SESSION_SYNC, 200);
    const Bytes body = {10, 0, 0, 0, 0, 0, 0x9c, 0x40, 0, 1, 0, 1, 0, 0, 0, 30};
    std::copy(body.begin(), body.end(), sync.begin() + 42);
    const int SYNCED = 65536 + 100;
    for (int n = 0; n < SYNCED; ++n) {
        sync[43] = static_cast<uint8_t>(n >> 16);
        sync[44] = static_cast<uint8_t>(n >> 8);
        sync[45] = static_cast<uint8_t>(n);
        receive(sync);
    }
    EXPECT_EQ(d.t().sessions.count, 65536);
    EXPECT_EQ(d.t().sessions.chunks, 1);
    EXPECT_EQ(drops(trv::DROP_SESSION_EVICTED), 100u);
    EXPECT_EQ(d.t().trun[1].sessions.get(), 65536u);
    EXPECT_NE(trv::st_lookup_server(d.t(), d.t().sessions, ip4("10.1.0.99"), htons(40000), 1),
              nullptr);
    EXPECT_EQ(trv::st_lookup_server(d.t(), d.t().sessions, ip4("10.0.0.99"), htons(40000), 1),
              nullptr);
}

TEST_F(Vrrp, TheMasterCopiesSessionsAndTranslationsAndTheBackupAppliesThemFromItsMasterOnly) {
    configure(255);
    adverts();
    trv::st_insert(d.t(), d.t().sessions, ip4("192.0.2.9"), htons(40000), 1, 1, 30);
    trv::nat_new(d.t(), d.t().nat_udp, ip4("10.0.0.5"), htons(5353), htons(20001));
    trv::NATENTRY *e = trv::nat_lookup_port(d.t(), d.t().nat_udp, htons(20001));
    ASSERT_NE(e, nullptr);
    e->lastsync = 0; // long enough ago: used now, it is copied again
    for (int s = 0; s < 20; ++s) tick_clock(1);
    trv::nat_lookup_port(d.t(), d.t().nat_udp, htons(20001));
    auto frames = adverts();
    ASSERT_EQ(frames.size(), 2u) << (frames.empty() ? 0 : frames[0][34]);
    const Bytes &s = frames[0];
    ASSERT_EQ(s.size(), 74u);
    EXPECT_EQ(s[17], 60);
    EXPECT_EQ(s[34], 0x22);
    EXPECT_EQ(s[37], 6);
    const Bytes session_body = {192, 0, 2, 9, 0, 0, 0x9c, 0x40, 0, 1, 0, 1, 0, 0, 0, 30,
                                0,   0, 0, 0, 0, 0, 0,    0,    0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(s.begin() + 42, s.end()), session_body);
    Bytes msg(s.begin() + 34, s.begin() + 74);
    msg[6] = msg[7] = 0;
    EXPECT_EQ(s[40] << 8 | s[41], internet_sum(msg.data(), 40));
    const Bytes &n = frames[1];
    EXPECT_EQ(n[34], 0x23);
    const Bytes nat_body = {10, 0, 0, 5, 0x14, 0xe9, 0, 0, 0x4e, 0x21, 0, 0, 1};
    EXPECT_EQ(Bytes(n.begin() + 42, n.begin() + 55), nat_body);

    // Now as a backup of PEER: its copies are applied, anyone else's not.
    d.t().vrrp.state = trv::VRRP_INITIALIZE;
    d.run("vrrp priority 100");
    receive(peer_frame(trv::VRRP_ADVERT, 200));
    Bytes sync = peer_frame(trv::VRRP_SESSION_SYNC, 200);
    std::copy(session_body.begin(), session_body.begin() + 24, sync.begin() + 42);
    sync[42 + 3] = 77; // client 192.0.2.77
    Bytes forged = sync;
    forged[29] = 66; // from 198.51.100.66
    forged[45] = 78;
    receive(forged);
    receive(sync);
    receive(sync);                               // refreshed: the target's count stays
    EXPECT_EQ(d.t().trun[1].sessions.get(), 1u); // the test's own insert counted none
    EXPECT_EQ(drops(trv::DROP_VRRP_SYNC), 1u);
    EXPECT_NE(trv::st_lookup_server(d.t(), d.t().sessions, ip4("192.0.2.77"), htons(40000), 1),
              nullptr);
    EXPECT_EQ(trv::st_lookup_server(d.t(), d.t().sessions, ip4("192.0.2.78"), htons(40000), 1),
              nullptr);

    d.t().cfg.networks[2].nat = 1; // inside
    Bytes nat = peer_frame(trv::VRRP_NAT_SYNC, 200);
    std::copy(nat_body.begin(), nat_body.end(), nat.begin() + 42);
    const Bytes inside = {203, 0, 113, 5};
    std::copy(inside.begin(), inside.end(), nat.begin() + 42);
    nat[42 + 8] = 0x4e; // outside port 20002, TCP
    nat[42 + 9] = 0x22;
    nat[42 + 12] = 0;
    receive(nat);
    const trv::NATENTRY *got = trv::nat_lookup_port(d.t(), d.t().nat_tcp, htons(20002));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->iaddr, ip4("203.0.113.5"));
    EXPECT_EQ(got->iport, htons(5353));
}

// Whatever a sync frame's priority byte says, only advertisements decide
// who is master: a forged copy must not unseat one, nor keep a backup from
// taking over a silent master.
TEST_F(Vrrp, SyncFramesNeverMoveTheRole) {
    configure(100);
    d.t().vrrp.state = trv::VRRP_MASTER;
    adverts();
    const struct {
        uint8_t type;
        int priority;
        const char *from;
    } cases[] = {
        {trv::VRRP_SESSION_SYNC, 255, PEER},
        {trv::VRRP_NAT_SYNC, 255, PEER},
        {trv::VRRP_SESSION_SYNC, 100, "198.51.100.200"}, // equal, from a higher address
        {trv::VRRP_SESSION_SYNC, 0, PEER},               // would make a master answer
    };
    for (const auto &c : cases) {
        receive(peer_frame(c.type, c.priority, c.from));
        EXPECT_EQ(state(), trv::VRRP_MASTER) << int(c.type) << " " << c.priority;
    }
    EXPECT_TRUE(adverts().empty());
    EXPECT_EQ(drops(trv::DROP_VRRP_SYNC), std::size(cases));

    d.t().vrrp.state = trv::VRRP_INITIALIZE;
    d.run("vrrp priority 50");
    receive(peer_frame(trv::VRRP_ADVERT, 200));
    for (int s = 1; s <= 4; ++s) {
        receive(peer_frame(trv::VRRP_SESSION_SYNC, 200));
        second();
        EXPECT_EQ(state(), s < 4 ? trv::VRRP_BACKUP : trv::VRRP_MASTER) << s;
    }
}

// A backup following PEER: every copy that is not PEER's own, or that names
// what this node does not pair, is dropped under its reason and changes no
// table.
TEST_F(Vrrp, ForgedSyncFramesAreDroppedUnderTheirReason) {
    for (const char *line :
         {"target 2 ipaddr 203.0.113.12", "target 2 port 80", "target 3 ipaddr 203.0.113.13",
          "target 3 port 80", "server 2 ipaddr 198.51.100.20", "server 2 port 80",
          "server 2 targets 2", "commit target 2", "commit target 3", "commit server 2"})
        d.run(line);
    d.t().cfg.networks[2].nat = 1; // inside
    configure(100);
    receive(peer_frame(trv::VRRP_ADVERT, 200));
    ASSERT_EQ(state(), trv::VRRP_BACKUP);
    // Client 192.0.2.9:40000 of server `server` to target `target`.
    auto session = [&](int server, int target) {
        Bytes f = peer_frame(trv::VRRP_SESSION_SYNC, 200);
        const Bytes body = {192, 0, 2, 9, 0, 0, 0x9c, 0x40, 0, 0, 0, 0, 0, 0, 0, 30};
        std::copy(body.begin(), body.end(), f.begin() + 42);
        f[42 + 9] = static_cast<uint8_t>(server);
        f[42 + 10] = static_cast<uint8_t>(target >> 8);
        f[42 + 11] = static_cast<uint8_t>(target);
        return f;
    };
    // Inside host `inside`:5353 on outside port `oport`, table `kind`.
    auto nat = [&](const char *inside, int oport, uint8_t kind = 1) {
        Bytes f = peer_frame(trv::VRRP_NAT_SYNC, 200);
        trv::IP4ADDR a = ip4(inside);
        std::copy(a.b, a.b + 4, f.begin() + 42);
        f[42 + 4] = 0x14;
        f[42 + 5] = 0xe9;
        f[42 + 8] = static_cast<uint8_t>(oport >> 8);
        f[42 + 9] = static_cast<uint8_t>(oport);
        f[42 + 12] = kind;
        return f;
    };
    Bytes own_mac = session(1, 1);
    const unsigned char attacker[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
    std::copy(attacker, attacker + 6, own_mac.begin() + 6);
    Bytes other_sender = session(1, 1);
    other_sender[29] = 66;
    const struct {
        const char *what;
        Bytes frame;
        trv::DropReason reason;
    } cases[] = {
        {"the sender's own MAC", own_mac, trv::DROP_VRRP_SYNC},
        {"another sender", other_sender, trv::DROP_VRRP_SYNC},
        {"server 7, not registered", session(7, 1), trv::DROP_SYNC_ITEM},
        {"target 999, not registered", session(1, 999), trv::DROP_SYNC_ITEM},
        {"target of another server", session(1, 2), trv::DROP_SYNC_ITEM},
        {"target of no server", session(1, 3), trv::DROP_SYNC_ITEM},
        {"server 0", session(0, 1), trv::DROP_SYNC_ITEM},
        {"inside host outside any network", nat("10.9.9.9", 20001), trv::DROP_SYNC_NAT},
        {"host of a network not inside", nat("198.51.100.9", 20001), trv::DROP_SYNC_NAT},
        {"outside port below the range", nat("203.0.113.5", 19999), trv::DROP_SYNC_NAT},
        {"unknown table", nat("203.0.113.5", 20001, 5), trv::DROP_SYNC_NAT},
    };
    for (const auto &c : cases) {
        trv::DROPCOUNTS before = d.t().drops;
        receive(c.frame);
        for (int r = 0; r < trv::DROP_REASONS; ++r)
            EXPECT_EQ(d.t().drops.count[r] - before.count[r], r == c.reason ? 1u : 0u)
                << c.what << ": " << trv::drop_name(r);
    }
    EXPECT_EQ(d.t().sessions.count, 0);
    EXPECT_EQ(d.t().nat_udp.count + d.t().nat_tcp.count + d.t().nat_icmp.count, 0);
    EXPECT_EQ(state(), trv::VRRP_BACKUP);

    // The same frames, right: applied.
    receive(session(2, 2));
    receive(nat("203.0.113.5", 20001));
    EXPECT_EQ(d.t().sessions.count, 1);
    EXPECT_EQ(d.t().nat_udp.count, 1);
}

// The sync key: checked, never shown, written to the file so that it reads
// back, and the file then for its owner only.
TEST_F(Vrrp, TheSyncKeyIsCheckedHiddenAndSaved) {
    const char *KEY = "k3y-0f_the+pair/2026=";
    configure(100);
    for (const char *bad : {"short-key", "hidden", "with\"quote-and-more-text",
                            "0123456789012345678901234567890123456789012345678901234567890123X"})
        EXPECT_NE(d.out(std::string("vrrp synckey ") + bad).find("invalid sync key"),
                  std::string::npos)
            << bad;
    EXPECT_EQ(d.t().vrrp.synckey[0], 0);
    EXPECT_NE(d.out("show vrrp").find("  sync      unauthenticated\n"), std::string::npos);
    ASSERT_EQ(d.out(std::string("vrrp synckey ") + KEY), "");
    EXPECT_NE(d.out("show vrrp").find("  sync      authenticated\n"), std::string::npos);
    for (const char *show : {"show conf", "show conf vrrp", "show vrrp"}) {
        std::string text = d.out(show);
        EXPECT_EQ(text.find(KEY), std::string::npos) << show;
    }
    EXPECT_NE(d.out("show conf vrrp").find("synckey hidden\n"), std::string::npos);
    EXPECT_NE(d.out("save").find("ok"), std::string::npos);
    std::string path = d.t().set.confdir + std::string("/trv.conf");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 077, 0u);
    FILE *file = fopen(path.c_str(), "r");
    ASSERT_NE(file, nullptr);
    std::string text(1 << 16, '\0');
    text.resize(fread(text.data(), 1, text.size(), file));
    fclose(file);
    EXPECT_NE(text.find(std::string("synckey ") + KEY + "\n"), std::string::npos) << text;

    d.run("vrrp synckey none");
    EXPECT_EQ(d.t().vrrp.synckey[0], 0);
    EXPECT_EQ(d.out("show conf vrrp").find("synckey"), std::string::npos);
}

// With a key on both sides the master's copies carry a sequence number and
// a MAC; a backup takes each copy once, from the key's holders only, and a
// key replaced a little earlier still counts.
TEST_F(Vrrp, AuthenticatedSyncTakesEachCopyOnceUnderTheKey) {
    const char *KEY = "0123456789abcdef0123";
    configure(255);
    d.run(std::string("vrrp synckey ") + KEY);
    adverts();
    trv::st_insert(d.t(), d.t().sessions, ip4("192.0.2.9"), htons(40000), 1, 1, 30);
    trv::st_insert(d.t(), d.t().sessions, ip4("192.0.2.10"), htons(40000), 1, 1, 30);
    auto copies = adverts();
    ASSERT_EQ(copies.size(), 2u);
    const Bytes &f = copies[0];
    ASSERT_EQ(f.size(), 98u);
    EXPECT_EQ(f[16] << 8 | f[17], 84);
    EXPECT_EQ(Bytes(f.begin() + 42, f.begin() + 58),
              (Bytes{192, 0, 2, 9, 0, 0, 0x9c, 0x40, 0, 1, 0, 1, 0, 0, 0, 30}));
    EXPECT_EQ(internet_sum(&f[14], 20), 0);
    Bytes msg(f.begin() + 34, f.begin() + 74);
    msg[6] = msg[7] = 0;
    EXPECT_EQ(f[40] << 8 | f[41], internet_sum(msg.data(), 40));
    unsigned char mac[trv::VRRP_MAC_LEN];
    trv::vrrp_sync_mac(KEY, f.data(), mac);
    EXPECT_EQ(Bytes(f.begin() + 82, f.end()), Bytes(mac, mac + sizeof mac));
    EXPECT_LT(Bytes(f.begin() + 74, f.begin() + 82),
              Bytes(copies[1].begin() + 74, copies[1].begin() + 82));

    // The same node as PEER's backup, fed frames built the way PEER would.
    d.t().sessions.count = 0;
    d.t().vrrp.state = trv::VRRP_INITIALIZE;
    d.run("vrrp priority 100");
    receive(peer_frame(trv::VRRP_ADVERT, 200));
    auto copy = [&](int client, uint64_t seq, const char *key) {
        Bytes c = peer_frame(trv::VRRP_SESSION_SYNC, 200);
        c.resize(98);
        c[17] = 84;
        std::copy(f.begin() + 42, f.begin() + 58, c.begin() + 42);
        c[45] = static_cast<uint8_t>(client);
        for (int i = 0; i < 8; ++i) c[74 + i] = static_cast<uint8_t>(seq >> (56 - 8 * i));
        trv::vrrp_sync_mac(key, c.data(), c.data() + 82);
        return c;
    };
    Bytes first = copy(21, 5ull << 32, KEY);
    Bytes flipped = copy(22, 6ull << 32, KEY);
    flipped[45] = 23; // a byte changed after the MAC
    Bytes plain = peer_frame(trv::VRRP_SESSION_SYNC, 200);
    std::copy(f.begin() + 42, f.begin() + 58, plain.begin() + 42);
    plain[45] = 24;
    const struct {
        const char *what;
        Bytes frame;
        trv::DropReason reason; // DROP_REASONS: applied
    } cases[] = {
        {"first copy", first, trv::DROP_REASONS},
        {"the same copy again", first, trv::DROP_SYNC_REPLAY},
        {"an older sequence number", copy(25, 4ull << 32, KEY), trv::DROP_SYNC_REPLAY},
        {"another key", copy(26, 7ull << 32, "another-key-of-16+"), trv::DROP_SYNC_AUTH},
        {"changed after the MAC", flipped, trv::DROP_SYNC_AUTH},
        {"no MAC at all", plain, trv::DROP_SYNC_AUTH},
        {"a later copy", copy(27, 8ull << 32, KEY), trv::DROP_REASONS},
    };
    for (const auto &c : cases) {
        trv::DROPCOUNTS before = d.t().drops;
        int count = d.t().sessions.count;
        receive(c.frame);
        for (int r = 0; r < trv::DROP_REASONS; ++r)
            EXPECT_EQ(d.t().drops.count[r] - before.count[r], r == c.reason ? 1u : 0u)
                << c.what << ": " << trv::drop_name(r);
        EXPECT_EQ(d.t().sessions.count, count + (c.reason == trv::DROP_REASONS)) << c.what;
    }

    // A new key: the old one still counts for a while, then no more.
    d.run("vrrp synckey fedcba9876543210fedc");
    receive(copy(28, 9ull << 32, KEY));
    EXPECT_NE(trv::st_lookup_server(d.t(), d.t().sessions, ip4("192.0.2.28"), htons(40000), 1),
              nullptr);
    for (uint32_t s = 0; s <= trv::VRRP_PREVKEY_GRACE; ++s) tick_clock(1);
    uint64_t refused = drops(trv::DROP_SYNC_AUTH);
    receive(copy(29, 10ull << 32, KEY));
    EXPECT_EQ(drops(trv::DROP_SYNC_AUTH), refused + 1);
    receive(copy(30, 11ull << 32, "fedcba9876543210fedc"));
    EXPECT_NE(trv::st_lookup_server(d.t(), d.t().sessions, ip4("192.0.2.30"), htons(40000), 1),
              nullptr);
}

// A node that becomes BACKUP asks its master for everything, from its own
// MAC; the master sends every session and translation at its pace and ends
// with 0x25, after which the backup's copy is complete.
TEST_F(Vrrp, ABackupGetsACopyOfEverythingPaced) {
    configure(100);
    receive(peer_frame(trv::VRRP_ADVERT, 200));
    adverts();
    ASSERT_EQ(requests.size(), 1u);
    const Bytes ask = requests[0];
    EXPECT_EQ(Bytes(ask.begin() + 6, ask.begin() + 12), (Bytes{6, 0, 198, 51, 100, 2}));
    EXPECT_EQ(Bytes(ask.begin() + 26, ask.begin() + 30), (Bytes{198, 51, 100, 2}));
    EXPECT_NE(d.out("show vrrp").find("  copy      incomplete\n"), std::string::npos);
    for (int s = 0; s < 3; ++s) { // heard nothing: asks again
        receive(peer_frame(trv::VRRP_ADVERT, 200));
        second();
    }
    adverts();
    EXPECT_EQ(requests.size(), 2u);

    // Now the master of PEER, with 2000 sessions and two translations.
    d.t().vrrp.state = trv::VRRP_INITIALIZE;
    d.run("vrrp priority 255");
    adverts();
    const int SESSIONS = 2000;
    for (int n = 0; n < SESSIONS; ++n) {
        trv::st_insert(d.t(), d.t().sessions, ip4("10.7.0.0"), htons(static_cast<uint16_t>(n + 1)),
                       1, 1, 30);
        if (n % 100 == 0) adverts(); // each was copied as it was made
    }
    trv::nat_new(d.t(), d.t().nat_udp, ip4("203.0.113.5"), htons(5353), htons(20001));
    trv::nat_new(d.t(), d.t().nat_tcp, ip4("203.0.113.5"), htons(5353), htons(30001));
    adverts();
    receive(peer_frame(trv::VRRP_BULK_REQUEST, 100));
    ASSERT_TRUE(trv::vrrp_bulk_sending(d.t()));
    std::vector<Bytes> copy;
    uint64_t ms = 1000;
    for (int step = 0; step < 100 && trv::vrrp_bulk_sending(d.t()); ++step, ms += 10) {
        trv::vrrp_bulk_pump(d.t(), ms);
        for (Bytes &f : adverts()) copy.push_back(f);
        // the pace: 5000 a second after a head start of 16
        EXPECT_LE(copy.size(), 16 + (ms - 1000) * 5 + 1) << ms;
    }
    ASSERT_FALSE(trv::vrrp_bulk_sending(d.t()));
    ASSERT_EQ(copy.size(), SESSIONS + 2u + 1u);
    EXPECT_GE(ms - 1000, 390u); // 2003 frames take about 400 ms
    std::vector<int> ports;
    for (int n = 0; n < SESSIONS; ++n) {
        ASSERT_EQ(copy[n][34], trv::VRRP_SESSION_SYNC);
        ports.push_back(copy[n][48] << 8 | copy[n][49]);
    }
    std::sort(ports.begin(), ports.end());
    EXPECT_EQ(ports.front(), 1);
    EXPECT_EQ(std::unique(ports.begin(), ports.end()) - ports.begin(), SESSIONS);
    EXPECT_EQ(copy[SESSIONS][34], trv::VRRP_NAT_SYNC);
    EXPECT_EQ(copy[SESSIONS][54], 0); // TCP first
    EXPECT_EQ(copy[SESSIONS + 1][54], 1);
    EXPECT_EQ(copy.back()[34], trv::VRRP_BULK_END);

    // The end, received as PEER's backup, completes the copy.
    d.t().vrrp.state = trv::VRRP_INITIALIZE;
    d.run("vrrp priority 100");
    receive(peer_frame(trv::VRRP_ADVERT, 200));
    Bytes end = copy.back();
    std::copy(ask.begin() + 26, ask.begin() + 30, end.begin() + 26); // as if from PEER
    end[29] = 3;
    end[11] = 7;
    receive(end);
    EXPECT_NE(d.out("show vrrp").find("  copy      complete\n"), std::string::npos);
}

} // namespace
