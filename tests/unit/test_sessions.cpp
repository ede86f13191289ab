// The session table: lookups, moves, expiry by the scan, chunks, and the
// listings.
#include "fixture.hpp"
#include "framebuilder.hpp"
#include "trv/common/clock.hpp"
#include "trv/engine/sessions.hpp"
#include "trv/process/tick.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

using trv::test::ip4;

namespace {

// Tests the session table: entries keyed by client address, port in network order and server,
// found by server or by target, moved by a second insert, expired by the periodic scan, grown
// chunk by chunk and, with sessionmax set, bounded by evicting an idle entry. The fixture drives
// the daemon's fake clock one second at a time and calls uptime_seconds after each, so idle times,
// timeouts and sync intervals are counted in those seconds. Insert and lookup helpers take the
// port in host order and convert it, show commands run as text through the daemon, and the server
// and target session counters are checked after moves, expiry and eviction.
class Sessions : public ::testing::Test {
  protected:
    void SetUp() override { advance(10); }
    // Each second is its own clock step followed by uptime_seconds, so uptime sees every second in
    // turn.
    void advance(int seconds) {
        for (int i = 0; i < seconds; ++i) {
            d.platform.clock += 1;
            trv::uptime_seconds(d.t());
        }
    }
    // Port 0, the default, is the one the listings print as any.
    void insert(const char *client, int server, int target, int stimeout = 0, uint16_t port = 0) {
        trv::st_insert(d.t(), st(), ip4(client), htons(port), server, target, stimeout);
    }
    trv::SESSION *find(const char *client, int server, uint16_t port = 0) {
        return trv::st_lookup_server(d.t(), st(), ip4(client), htons(port), server);
    }
    trv::SESSION *find_flood(uint32_t n);
    // Enough scan steps to visit every session once.
    void sweep() {
        // The count is read once before the loop, so sessions removed during the sweep do not
        // shorten it; two steps are spare.
        for (int i = 0, n = st().count; i <= n + 1; ++i) trv::st_scan_step(d.t(), st());
    }
    trv::SESSIONTABLE &st() { return d.t().sessions; }
    uint64_t evicted() { return d.t().drops.count[trv::DROP_SESSION_EVICTED]; }
    // The hash column of a row.
    std::string bucket(const char *client, uint16_t port) {
        char text[16];
        snprintf(text, sizeof text, "  %8u", trv::st_bucket(st(), ip4(client), htons(port)));
        return text;
    }

    trv::test::Daemon d;
};

// Each of these shares one bucket under a sum of address and port: the first
// address byte varies freely, and port p goes with an address p lower.
std::vector<std::pair<trv::IP4ADDR, uint16_t>> colliding_under_a_sum(int n) {
    std::vector<std::pair<trv::IP4ADDR, uint16_t>> keys;
    for (int i = 0; i < n; ++i) {
        uint32_t port = static_cast<uint32_t>(i >> 8), low = 0x123456 - port;
        keys.push_back(
            {trv::IP4ADDR{{uint8_t(i), uint8_t(low >> 16), uint8_t(low >> 8), uint8_t(low)}},
             static_cast<uint16_t>(port)});
    }
    return keys;
}

TEST_F(Sessions, BucketsAreKeyedPerTableSoChosenClientsSpread) {
    trv::SESSIONTABLE a, b;
    // Two tables made one after the other must not share a hash key.
    EXPECT_FALSE(a.key.k0 == b.key.k0 && a.key.k1 == b.key.k1);
    const auto keys = colliding_under_a_sum(4096);
    std::set<uint32_t> in_a;
    int same = 0;
    for (const auto &[client, port] : keys) {
        in_a.insert(trv::st_bucket(a, client, htons(port)));
        same += trv::st_bucket(a, client, htons(port)) == trv::st_bucket(b, client, htons(port));
    }
    // Under table a the keys almost never share a bucket, and hardly any lands on the same bucket
    // number in both tables.
    EXPECT_GE(in_a.size(), 4090u);
    EXPECT_LE(same, 2); // another key, other buckets
    for (const auto &[client, port] : keys)
        trv::st_insert(d.t(), st(), client, htons(port), 1, 1, 0);
    EXPECT_EQ(st().count, 4096);
    std::string info = d.out("show stinfo");
    // The longest list depends on the table's random key, so 1 and 2 are both accepted.
    EXPECT_TRUE(info.find("maximum length of bucket list: 1\n") != std::string::npos ||
                info.find("maximum length of bucket list: 2\n") != std::string::npos)
        << info;
    for (const auto &[client, port] : keys)
        ASSERT_NE(trv::st_lookup_server(d.t(), st(), client, htons(port), 1), nullptr);
}

TEST_F(Sessions, KeyIsClientPortAndServer) {
    insert("10.0.0.1", 1, 7);
    // The same client under server 2 is a separate session, and so is port 4000 under server 1.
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
    // Target 7 is given one session by hand, so the move's decrement can be seen.
    d.t().trun[7].sessions.set(1);
    insert("10.0.0.1", 1, 7, 120);
    advance(5);
    insert("10.0.0.1", 1, 8, 3600);
    trv::SESSION *s = find("10.0.0.1", 1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->target, 8);
    EXPECT_EQ(s->stimeout, 120); // only the target changes
    EXPECT_EQ(st().count, 1);
    EXPECT_EQ(d.t().trun[7].sessions.get(), 0u);
    insert("10.0.0.1", 1, 9);
    EXPECT_EQ(d.t().trun[8].sessions.get(), 0u); // never below 0
}

TEST_F(Sessions, LifetimeIsTheShorterOfBothTimeouts) {
    struct Case {
        int sessiontimeout, stimeout, idle;
        bool alive;
    };
    // With stimeout 0 only sessiontimeout applies, otherwise the smaller of the two; a session is
    // still alive at exactly that idle time and gone one second later, so 3600 against 600 lives
    // 600 seconds and 60 against 600 lives 60.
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
    // Target 3 is given its two sessions by hand so the scan's decrements can be counted.
    d.t().trun[3].sessions.set(2);
    insert("10.0.0.1", 1, 3);
    insert("10.0.0.2", 1, 3);
    advance(30);
    ASSERT_NE(find("10.0.0.2", 1), nullptr); // a use keeps it alive
    advance(31);
    EXPECT_EQ(find("10.0.0.1", 1), nullptr);
    EXPECT_EQ(st().count, 2); // invisible before the scan took it
    sweep();
    // The sweep removes only the expired session and takes it off both the target's and the
    // server's counts.
    EXPECT_EQ(st().count, 1);
    EXPECT_EQ(d.t().trun[3].sessions.get(), 1u);
    EXPECT_EQ(d.t().srun[1].sessions.get(), 1u);
    advance(61);
    sweep();
    EXPECT_EQ(st().count, 0);
    EXPECT_EQ(d.t().srun[1].sessions.get(), 0u);
    EXPECT_EQ(d.t().srun[1].created.get(), 2u);
    EXPECT_EQ(d.out("show sessions"), "  0 sessions\n");
    // the freed entries are used again
    insert("10.0.0.3", 1, 3);
    EXPECT_EQ(st().pool.chunks(), 1u);
}

TEST_F(Sessions, TickScansSessionscanEntriesASecond) {
    // With sessionscan 1 the tick takes one scan step a second, so 100 expired entries need about
    // 100 ticks; the 200-second bound ends the loop if entries are never removed.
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
    // With sessionsynciv 10, lastsync moves only on a lookup 10 or more seconds after the last
    // sync: lookups at 4 and 8 leave it at the insert, 10 moves it to 10, 19 leaves it, 20 moves
    // it to 20.
    for (const Step s : {Step{4, 0}, Step{4, 0}, Step{2, 10}, Step{9, 10}, Step{1, 20}}) {
        advance(s.after);
        ASSERT_NE(find("10.0.0.1", 1), nullptr);
        EXPECT_EQ(find("10.0.0.1", 1)->lastsync - made, s.synced_at);
    }
}

TEST_F(Sessions, The65537thSessionTakesASecondChunk) {
    // Distinct 10.x.y.z addresses fill the first chunk of 65536 entries exactly.
    for (int i = 0; i < 65536; ++i) {
        trv::IP4ADDR a{{10, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)}};
        trv::st_insert(d.t(), st(), a, 0, 1, 1, 0);
    }
    EXPECT_EQ(st().pool.chunks(), 1u);
    insert("10.9.9.9", 1, 1);
    EXPECT_EQ(st().pool.chunks(), 2u);
    std::string info = d.out("show stinfo");
    // Only the text up to the last colon is compared, since the longest bucket list depends on the
    // table's key.
    EXPECT_EQ(info.substr(0, info.rfind(':') + 1), "  current number of sessions: 65537\n"
                                                   "  allocated 2 chunks of 65536 entries\n"
                                                   "  maximum length of bucket list:");
}

TEST_F(Sessions, ListingsLimitTheirRows) {
    d.run("set sessiondlimit 10");
    // All 50 share server 2, target 5 and port 80 with stimeout 0, which the stout column shows as
    // 600.
    for (int i = 1; i <= 50; ++i) insert(("10.0.0." + std::to_string(i)).c_str(), 2, 5, 0, 80);
    std::string all = d.out("show sessions");
    EXPECT_EQ(all.rfind("  50 sessions\n", 0), 0u);
    EXPECT_NE(all.find("      hash ip-address       port  srv tgt  age   stout\n"
                       "  -------- --------------- -----  --- --- ---- -------\n" +
                       bucket("10.0.0.50", 80) + " 10.0.0.50          80    2   5    0     600\n"),
              std::string::npos);
    size_t rows = 0;
    // Counts every occurrence of the address prefix in the whole output.
    for (size_t p = all.find("10.0.0."); p != std::string::npos; p = all.find("10.0.0.", p + 1))
        ++rows;
    EXPECT_EQ(rows, 11u);
    // The listing ends with a 35-character line saying rows were left out.
    EXPECT_EQ(all.substr(all.size() - 35), "  ... remaining sessions not shown\n");

    insert("10.0.0.7", 1, 4, 60);
    // A client address lists each of its sessions across ports and servers, newest first, with
    // port 0 printed as any.
    EXPECT_EQ(d.out("show sessions 10.0.0.7"),
              "      hash ip-address       port  srv tgt  age   stout\n"
              "  -------- --------------- -----  --- --- ---- -------\n" +
                  bucket("10.0.0.7", 0) + " 10.0.0.7          any    1   4    0      60\n" +
                  bucket("10.0.0.7", 80) + " 10.0.0.7           80    2   5    0     600\n");
    EXPECT_EQ(d.out("show sessions 10.0.0.99"),
              "      hash ip-address       port  srv tgt  age   stout\n"
              "  -------- --------------- -----  --- --- ---- -------\n");
    // A bare number is not accepted as an address.
    EXPECT_EQ(d.out("show sessions 1"), "  ERROR: invalid client ip4-address 1\n");
}

TEST_F(Sessions, OneSessionIsSingularAndSizesAreFixed) {
    insert("10.0.0.1", 1, 1);
    EXPECT_EQ(d.out("show sessions").substr(0, 12), "  1 session\n");
    // A change to the size of SESSION or SESSIONTABLE changes this output.
    EXPECT_EQ(d.out("show sizes"), "               STSIZE: 16777216\n"
                                   " sizeof(SESSIONTABLE): 67108884\n"
                                   "      sizeof(SESSION): 52\n");
}

// Client n of a flood: 10.x.y.z, distinct for n below 2^24.
trv::IP4ADDR flood_client(uint32_t n) {
    return trv::IP4ADDR{{10, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}};
}

trv::SESSION *Sessions::find_flood(uint32_t n) {
    return trv::st_lookup_server(d.t(), st(), flood_client(n), 0, 1);
}

// A table of one chunk, full of clients 0, 1, ... made in that order.
void fill(trv::test::Daemon &d, int n) {
    // sessionmax 65536 bounds the table to one chunk, so an insert into a full table evicts
    // instead of growing.
    d.run("set sessionmax 65536");
    for (int i = 0; i < n; ++i) trv::st_insert(d.t(), d.t().sessions, flood_client(i), 0, 1, 1, 0);
}

TEST(SessionBound, AFullTableGivesTheOldestIdleEntryToANewClient) {
    struct Case {
        const char *what;
        int use_after; // seconds after the fill that client 0 is heard from; -1: never
        bool by_target;
        bool first_survives;
    };
    // Client 0 was made first and is the oldest; it is spared only when a server-side lookup
    // reaches it in a later second than the one it was made in, and then client 1, next oldest,
    // goes instead.
    const Case cases[] = {
        {"never used again", -1, false, false},
        {"two frames in its first second", 0, false, false},
        {"back a second later", 1, false, true},
        {"only its target answered", 1, true, false},
    };
    for (const Case &c : cases) {
        trv::test::Daemon d;
        d.platform.clock += 10;
        trv::uptime_seconds(d.t());
        trv::SESSIONTABLE &st = d.t().sessions;
        fill(d, 65536);
        // Target 1's counter is set by hand to the full table so the eviction's decrement shows.
        d.t().trun[1].sessions.set(65536);
        if (c.use_after >= 0) {
            d.platform.clock += c.use_after;
            trv::uptime_seconds(d.t());
            if (c.by_target)
                trv::st_lookup_target(d.t(), st, flood_client(0), 0, 1);
            else
                trv::st_lookup_server(d.t(), st, flood_client(0), 0, 1);
        }
        // The new session goes to server 1, target 2, a different target from the evicted one.
        trv::st_insert(d.t(), st, trv::test::ip4("192.0.2.1"), 0, 1, 2, 0);
        EXPECT_EQ(st.count, 65536) << c.what;
        EXPECT_EQ(st.pool.chunks(), 1u) << c.what;
        EXPECT_EQ(d.t().drops.count[trv::DROP_SESSION_EVICTED], 1u) << c.what;
        EXPECT_EQ(d.t().trun[1].sessions.get(), 65535u) << c.what; // the evicted one's
        EXPECT_EQ(d.t().srun[1].sessions.get(), 65536u) << c.what; // one went, one came
        EXPECT_EQ(d.t().srun[1].created.get(), 65537u) << c.what;
        bool first = trv::st_lookup_server(d.t(), st, flood_client(0), 0, 1) != nullptr;
        bool second = trv::st_lookup_server(d.t(), st, flood_client(1), 0, 1) != nullptr;
        EXPECT_EQ(first, c.first_survives) << c.what;
        EXPECT_EQ(second, !c.first_survives) << c.what;
        EXPECT_NE(trv::st_lookup_server(d.t(), st, trv::test::ip4("192.0.2.1"), 0, 1), nullptr);
        EXPECT_NE(
            d.out("show drops").find("  session table full: idle session evicted         1\n"),
            std::string::npos)
            << d.out("show drops");
    }
}

TEST_F(Sessions, ActiveClientsKeepTheirTargetsThroughAFloodOfNewSources) {
    d.run("set sessionmax 65536");
    const int CLIENTS = 20;
    // The 20 clients share one address and differ only by port, so each is its own session.
    auto active = [](int i) { return htons(static_cast<uint16_t>(40000 + i)); };
    for (int i = 0; i < CLIENTS; ++i)
        trv::st_insert(d.t(), st(), ip4("192.0.2.9"), active(i), 1, 1 + i % 3, 0);
    // Four tables' worth of made-up sources, 16384 a second; the clients ask
    // once a second.
    const uint32_t FLOOD = 4 * 65536;
    for (uint32_t n = 0; n < FLOOD; ++n) {
        // Every 16384 inserts is one second, and each client is looked up then; 4 * 65536 sources
        // take 16 seconds.
        if (n % 16384 == 0) {
            advance(1);
            for (int i = 0; i < CLIENTS; ++i)
                ASSERT_NE(trv::st_lookup_server(d.t(), st(), ip4("192.0.2.9"), active(i), 1),
                          nullptr)
                    << "client " << i << " lost after " << n << " new sources";
        }
        trv::st_insert(d.t(), st(), flood_client(n), 0, 1, 1, 0);
    }
    for (int i = 0; i < CLIENTS; ++i) {
        const trv::SESSION *s = trv::st_lookup_server(d.t(), st(), ip4("192.0.2.9"), active(i), 1);
        ASSERT_NE(s, nullptr) << i;
        EXPECT_EQ(s->target, 1 + i % 3) << i;
    }
    EXPECT_EQ(st().count, 65536);
    EXPECT_EQ(st().pool.chunks(), 1u);
    // Everything inserted beyond the 65536 entries was evicted, 20 + 262144 - 65536 = 196628,
    // while every client is still present.
    EXPECT_EQ(evicted(), CLIENTS + FLOOD - 65536);
    // The fresh and established lists together hold as many entries as the table.
    EXPECT_EQ(st().fresh.count + st().established.count, st().count);

    // Expiry still finds every entry, whatever the evictions did to the lists.
    advance(601);
    // 601 idle seconds expire every entry, and the sweep must reach each one through the lists
    // eviction rearranged.
    sweep();
    EXPECT_EQ(st().count, 0);
    EXPECT_EQ(st().fresh.count + st().established.count, 0);
    EXPECT_EQ(d.out("show sessions"), "  0 sessions\n");
    // Refilling to the bound reuses the freed entries: still one chunk and no new evictions.
    for (uint32_t n = 0; n < 65536; ++n) trv::st_insert(d.t(), st(), flood_client(n), 0, 1, 1, 0);
    EXPECT_EQ(st().pool.chunks(), 1u);
    EXPECT_EQ(evicted(), CLIENTS + FLOOD - 65536);
}

TEST_F(Sessions, IdleEstablishedSessionsGoBeforeActiveOnes) {
    fill(d, 65536);
    // Every client is looked up one second after it was made, so each has come back.
    advance(1);
    for (uint32_t n = 0; n < 65536; ++n) ASSERT_NE(find_flood(n), nullptr);
    // Every client came back; now only the even ones are still active.
    advance(61);
    for (uint32_t n = 0; n < 65536; n += 2) ASSERT_NE(find_flood(n), nullptr);
    for (int i = 0; i < 1000; ++i)
        insert(("192.0.2." + std::to_string(i % 250)).c_str(), 2 + i / 250, 1);
    EXPECT_EQ(evicted(), 1000u);
    int odd_left = 0;
    for (uint32_t n = 0; n < 65536; ++n) {
        bool there = find_flood(n) != nullptr;
        if (n % 2 == 0)
            ASSERT_TRUE(there) << "active client " << n << " evicted";
        else
            odd_left += there;
    }
    // The 1000 evictions fell only on odd clients, idle for 61 seconds.
    EXPECT_EQ(odd_left, 32768 - 1000);
    // With every established client active, the newest clients that never
    // came back make room.
    for (uint32_t n = 0; n < 65536; ++n) find_flood(n);
    // With every flood client just refreshed, the 10 evictions fall on the 192.0.2 sessions that
    // never came back, so the flood keeps 64536.
    for (int i = 0; i < 10; ++i) insert(("198.51.100." + std::to_string(i)).c_str(), 1, 1);
    EXPECT_EQ(st().count, 65536);
    EXPECT_EQ(evicted(), 1010u);
    int flood_left = 0;
    for (uint32_t n = 0; n < 65536; ++n) flood_left += find_flood(n) != nullptr;
    EXPECT_EQ(flood_left, 65536 - 1000);
}

TEST_F(Sessions, TheBoundIsInSessionsAndNoChunkGoesBeyondIt) {
    d.run("set sessionmax 100000");
    // 150000 inserts under a bound of 100000 stop at 100000 entries in two chunks of 65536 and
    // evict the other 50000.
    for (uint32_t n = 0; n < 150000; ++n) trv::st_insert(d.t(), st(), flood_client(n), 0, 1, 1, 0);
    EXPECT_EQ(st().count, 100000);
    EXPECT_EQ(st().pool.chunks(), 2u);
    EXPECT_EQ(evicted(), 50000u);
    // Raising the bound lets 50000 more in without eviction, taking a third chunk.
    d.run("set sessionmax 200000");
    for (uint32_t n = 150000; n < 200000; ++n)
        trv::st_insert(d.t(), st(), flood_client(n), 0, 1, 1, 0);
    EXPECT_EQ(st().count, 150000);
    EXPECT_EQ(st().pool.chunks(), 3u);
    EXPECT_EQ(evicted(), 50000u);
}

// An evicted entry is taken for the new session at once: a cursor left on it
// would walk on from the head of the list.
TEST_F(Sessions, EvictionMovesTheScanAndDumpCursorsOn) {
    fill(d, 65536);
    advance(1);
    ASSERT_NE(find_flood(0), nullptr); // client 1 is now the one to go
    std::vector<trv::STREF> order;     // newest first
    // Walks the list of all entries through all_next; client 0, made first, is last, so order[size
    // - 2] is client 1.
    for (trv::STREF r = st().all; r; r = trv::st_entry(st(), r).all_next) order.push_back(r);
    ASSERT_EQ(order.size(), 65536u);
    trv::STREF victim = order[order.size() - 2], after = order.back();
    // The insert's own two scan steps bring the scan's cursor to the victim.
    st().cursor = order[order.size() - 4];
    st().dump_cursor = victim;
    insert("192.0.2.1", 1, 1);
    // Both cursors must end on client 0, the entry after the victim in the list.
    EXPECT_EQ(st().cursor, after);
    EXPECT_EQ(st().dump_cursor, after);
    st().dump_cursor = 0;
    // Client 1 is gone, its entry taken for 192.0.2.1.
    EXPECT_EQ(find_flood(1), nullptr);
}

} // namespace
