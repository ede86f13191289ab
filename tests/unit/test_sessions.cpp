// The session table: lookups, moves, expiry by the scan, chunks, and the
// listings.
#include "fixture.hpp"
#include "framebuilder.hpp"
#include "trv/common/clock.hpp"
#include "trv/engine/sessions.hpp"
#include "trv/process/tick.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string>

using trv::test::ip4;

namespace {

class Sessions : public ::testing::Test {
  protected:
    void SetUp() override { advance(10); }
    void advance(int seconds) {
        for (int i = 0; i < seconds; ++i) {
            d.platform.clock += 1;
            trv::uptime_seconds(d.t());
        }
    }
    void insert(const char *client, int server, int target, int stimeout = 0, uint16_t port = 0) {
        trv::st_insert(d.t(), st(), ip4(client), htons(port), server, target, stimeout);
    }
    trv::SESSION *find(const char *client, int server, uint16_t port = 0) {
        return trv::st_lookup_server(d.t(), st(), ip4(client), htons(port), server);
    }
    // Enough scan steps to visit every session once.
    void sweep() {
        for (int i = 0; i <= st().count + 1; ++i) trv::st_scan_step(d.t(), st());
    }
    trv::SESSIONTABLE &st() { return d.t().sessions; }

    trv::test::Daemon d;
};

TEST_F(Sessions, BucketIsTheAddressPlusPortBelowTheFirstByte) {
    EXPECT_EQ(trv::st_bucket(ip4("10.1.2.3"), 0), 0x010203u);
    EXPECT_EQ(trv::st_bucket(ip4("192.1.2.3"), 0), 0x010203u);
    EXPECT_EQ(trv::st_bucket(ip4("10.1.2.3"), htons(80)), 0x010203u + 80);
    EXPECT_EQ(trv::st_bucket(ip4("10.255.255.255"), htons(2)), 1u); // wraps
}

TEST_F(Sessions, KeyIsClientPortAndServer) {
    insert("10.0.0.1", 1, 7);
    insert("10.0.0.1", 2, 8, 0, 0);
    insert("10.0.0.1", 1, 9, 0, 4000);
    ASSERT_NE(find("10.0.0.1", 1), nullptr);
    EXPECT_EQ(find("10.0.0.1", 1)->target, 7);
    EXPECT_EQ(find("10.0.0.1", 2)->target, 8);
    EXPECT_EQ(find("10.0.0.1", 1, 4000)->target, 9);
    EXPECT_EQ(find("10.0.0.2", 1), nullptr);
    EXPECT_EQ(find("10.0.0.1", 3), nullptr);
    const trv::SESSION *by_target =
        trv::st_lookup_target(d.t(), st(), ip4("10.0.0.1"), htons(4000), 9);
    ASSERT_NE(by_target, nullptr);
    EXPECT_EQ(by_target->server, 1);
    EXPECT_EQ(st().count, 3);
}

TEST_F(Sessions, InsertOfALiveSessionMovesItAndTheOldTargetLosesIt) {
    d.t().cfg.targets[7].sessions = 1;
    insert("10.0.0.1", 1, 7, 120);
    advance(5);
    insert("10.0.0.1", 1, 8, 3600);
    trv::SESSION *s = find("10.0.0.1", 1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->target, 8);
    EXPECT_EQ(s->stimeout, 120); // only the target changes
    EXPECT_EQ(st().count, 1);
    EXPECT_EQ(d.t().cfg.targets[7].sessions, 0u);
    insert("10.0.0.1", 1, 9);
    EXPECT_EQ(d.t().cfg.targets[8].sessions, 0u); // never below 0
}

TEST_F(Sessions, LifetimeIsTheShorterOfBothTimeouts) {
    struct Case {
        int sessiontimeout, stimeout, idle;
        bool alive;
    };
    const Case cases[] = {
        {600, 3600, 600, true}, {600, 3600, 601, false}, {600, 60, 60, true},
        {600, 60, 61, false},   {600, 0, 600, true},     {600, 0, 601, false},
    };
    for (const auto &c : cases) {
        d.t().params.rows[trv::P_SESSIONTIMEOUT].current = c.sessiontimeout;
        trv::SESSION s;
        s.last = trv::uptime_peek(d.t());
        s.stimeout = c.stimeout;
        EXPECT_EQ(trv::st_alive(d.t(), s, s.last + c.idle), c.alive)
            << c.sessiontimeout << " " << c.stimeout << " " << c.idle;
    }
}

TEST_F(Sessions, ExpiredSessionsAreInvisibleAndTheScanRemovesThem) {
    d.run("set sessiontimeout 60");
    d.t().cfg.targets[3].sessions = 2;
    insert("10.0.0.1", 1, 3);
    insert("10.0.0.2", 1, 3);
    advance(30);
    ASSERT_NE(find("10.0.0.2", 1), nullptr); // a use keeps it alive
    advance(31);
    EXPECT_EQ(find("10.0.0.1", 1), nullptr);
    EXPECT_EQ(st().count, 2); // invisible before the scan took it
    sweep();
    EXPECT_EQ(st().count, 1);
    EXPECT_EQ(d.t().cfg.targets[3].sessions, 1u);
    advance(61);
    sweep();
    EXPECT_EQ(st().count, 0);
    EXPECT_EQ(d.out("show sessions"), "  0 sessions\n");
    // the freed entries are used again
    insert("10.0.0.3", 1, 3);
    EXPECT_EQ(st().chunks, 1);
}

TEST_F(Sessions, TickScansSessionscanEntriesASecond) {
    d.run("set sessionscan 1");
    d.run("set sessiontimeout 60");
    for (int i = 1; i <= 100; ++i) insert(("10.0.1." + std::to_string(i)).c_str(), 1, 1);
    advance(61);
    int seconds = 0;
    while (st().count > 0 && seconds < 200) {
        advance(1);
        trv::periodic_tick(d.t());
        ++seconds;
    }
    EXPECT_EQ(st().count, 0);
    EXPECT_GE(seconds, 100); // one a second, and the cursor's first step
    EXPECT_LE(seconds, 102);
}

TEST_F(Sessions, SyncedAgainOnlyAfterEachInterval) {
    d.run("set sessionsynciv 10");
    insert("10.0.0.1", 1, 1);
    unsigned made = trv::uptime_peek(d.t());
    struct Step {
        int after;
        unsigned synced_at; // seconds after the insert
    };
    for (const Step s : {Step{4, 0}, Step{4, 0}, Step{2, 10}, Step{9, 10}, Step{1, 20}}) {
        advance(s.after);
        ASSERT_NE(find("10.0.0.1", 1), nullptr);
        EXPECT_EQ(find("10.0.0.1", 1)->lastsync - made, s.synced_at);
    }
}

TEST_F(Sessions, The65537thSessionTakesASecondChunk) {
    for (int i = 0; i < 65536; ++i) {
        trv::IP4ADDR a{{10, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)}};
        trv::st_insert(d.t(), st(), a, 0, 1, 1, 0);
    }
    EXPECT_EQ(st().chunks, 1);
    insert("10.9.9.9", 1, 1);
    EXPECT_EQ(st().chunks, 2);
    EXPECT_EQ(d.out("show stinfo"), "  current number of sessions: 65537\n"
                                    "  allocated 2 chunks of 65536 entries\n"
                                    "  maximum length of bucket list: 1\n");
}

TEST_F(Sessions, ListingsLimitTheirRows) {
    d.run("set sessiondlimit 10");
    for (int i = 1; i <= 50; ++i) insert(("10.0.0." + std::to_string(i)).c_str(), 2, 5, 0, 80);
    std::string all = d.out("show sessions");
    EXPECT_EQ(all.rfind("  50 sessions\n", 0), 0u);
    EXPECT_NE(all.find("      hash ip-address       port  srv tgt  age   stout\n"
                       "  -------- --------------- -----  --- --- ---- -------\n"
                       "       130 10.0.0.50          80    2   5    0     600\n"),
              std::string::npos);
    size_t rows = 0;
    for (size_t p = all.find("10.0.0."); p != std::string::npos; p = all.find("10.0.0.", p + 1))
        ++rows;
    EXPECT_EQ(rows, 11u);
    EXPECT_EQ(all.substr(all.size() - 35), "  ... remaining sessions not shown\n");

    insert("10.0.0.7", 1, 4, 60);
    EXPECT_EQ(d.out("show sessions 10.0.0.7"),
              "      hash ip-address       port  srv tgt  age   stout\n"
              "  -------- --------------- -----  --- --- ---- -------\n"
              "         7 10.0.0.7          any    1   4    0      60\n"
              "        87 10.0.0.7           80    2   5    0     600\n");
    EXPECT_EQ(d.out("show sessions 10.0.0.99"),
              "      hash ip-address       port  srv tgt  age   stout\n"
              "  -------- --------------- -----  --- --- ---- -------\n");
    EXPECT_EQ(d.out("show sessions 1"), "  ERROR: invalid client ip4-address 1\n");
}

TEST_F(Sessions, OneSessionIsSingularAndSizesAreFixed) {
    insert("10.0.0.1", 1, 1);
    EXPECT_EQ(d.out("show sessions").substr(0, 12), "  1 session\n");
    EXPECT_EQ(d.out("show sizes"), "               STSIZE: 16777216\n"
                                   " sizeof(SESSIONTABLE): 67108884\n"
                                   "      sizeof(SESSION): 52\n");
}

} // namespace
