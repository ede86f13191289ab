// The `maglev` method: the table's balance and stability, nodes that agree
// from their configuration alone, and the second choice for a target that is
// down.
#include "farm_fixture.hpp"
#include "trv/config/parse.hpp"
#include "trv/engine/maglev.hpp"
#include "trv/engine/select.hpp"
#include "trv/engine/targets.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <map>
#include <memory>
#include <random>
#include <vector>

using trv::MAGLEV_SLOTS;
using trv::MAGLEVMEMBER;
using trv::test::Daemon;

namespace {

std::vector<MAGLEVMEMBER> members(const std::vector<int> &weights) {
    std::vector<MAGLEVMEMBER> m;
    for (size_t i = 0; i < weights.size(); ++i) {
        trv::IP4ADDR a{{10, 1, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}};
        m.push_back({trv::maglev_key(a, htons(80)), weights[i], static_cast<uint16_t>(i + 1)});
    }
    return m;
}

std::vector<uint16_t> build(const std::vector<MAGLEVMEMBER> &m, uint64_t seed = 0) {
    std::vector<uint16_t> slots(MAGLEV_SLOTS);
    trv::maglev_build(seed, m.data(), static_cast<int>(m.size()), slots.data());
    return slots;
}

std::map<int, int> shares(const std::vector<uint16_t> &slots) {
    std::map<int, int> n;
    for (uint16_t s : slots) ++n[s];
    return n;
}

// The first choice of a flow; a flow is a client address and port.
int first_choice(const std::vector<uint16_t> &slots, uint64_t flow, uint64_t seed = 0) {
    return slots[trv::maglev_slot(seed, flow, 0)];
}

constexpr int FLOWS = 100000;
uint64_t flow(int i) {
    return (uint64_t{0xc6336400} + static_cast<uint64_t>(i) * 7919) << 16 |
           static_cast<uint64_t>(1024 + i % 50000);
}

TEST(MaglevTable, SharesFollowTheWeights) {
    struct Case {
        const char *what;
        std::vector<int> weights;
        double tolerance; // of each share, against weight / sum
    };
    const Case cases[] = {
        {"100 equal", std::vector<int>(100, 1), 0.0001},
        {"1:2:3", {1, 2, 3}, 0.01},
        {"one of 32 heavier",
         [] {
             std::vector<int> w(32, 1);
             w[7] = 100;
             return w;
         }(),
         0.001},
    };
    for (const auto &c : cases) {
        auto s = shares(build(members(c.weights)));
        double sum = 0;
        for (int w : c.weights) sum += w;
        ASSERT_EQ(s.size(), c.weights.size()) << c.what; // every slot filled, every member has some
        for (size_t i = 0; i < c.weights.size(); ++i)
            EXPECT_NEAR(static_cast<double>(s[static_cast<int>(i + 1)]) / MAGLEV_SLOTS,
                        c.weights[i] / sum, c.tolerance)
                << c.what << " member " << i + 1;
    }
    // Equal weights: the largest share at most 1 % above the mean.
    auto s = shares(build(members(std::vector<int>(100, 1))));
    int largest = 0;
    for (auto [n, count] : s) largest = std::max(largest, count);
    EXPECT_LE(largest / (MAGLEV_SLOTS / 100.0), 1.01);
}

TEST(MaglevTable, DependsOnTheSeedAndTheMembersNotTheirOrder) {
    auto m = members(std::vector<int>(20, 2));
    auto table = build(m);
    std::mt19937 shuffle(1);
    std::shuffle(m.begin(), m.end(), shuffle);
    EXPECT_EQ(build(m), table);
    EXPECT_NE(build(m, 1), table);
    EXPECT_EQ(build(m, 1), build(m, 1));
    auto none = build({});
    EXPECT_EQ(std::count(none.begin(), none.end(), 0), static_cast<long>(MAGLEV_SLOTS));
}

// A member added takes its share from all the others; at most 1/N plus one
// point of the flows move, and no flow moves between two old members.
TEST(MaglevTable, AddingAMemberMovesLittle) {
    for (int n : {3, 10, 32, 100}) {
        auto before = members(std::vector<int>(static_cast<size_t>(n), 1));
        auto after = members(std::vector<int>(static_cast<size_t>(n + 1), 1));
        auto a = build(before), b = build(after);
        int moved = 0;
        for (int i = 0; i < FLOWS; ++i) {
            int x = first_choice(a, flow(i)), y = first_choice(b, flow(i));
            if (x != y) ++moved;
        }
        EXPECT_LE(static_cast<double>(moved) / FLOWS, 1.0 / (n + 1) + 0.01) << n << " members";
    }
}

// A target down moves its own flows only, each to a second choice that
// every node makes alike.
TEST(MaglevTable, ADownMemberMovesOnlyItsFlows) {
    const int N = 100;
    auto m = members(std::vector<int>(N, 1));
    // A server's table keeps at most 32 members for its walk; the builder
    // takes any number.
    auto t_ = std::make_unique<trv::MAGLEV>();
    trv::MAGLEV &t = *t_;
    t.count = trv::MAX_SERVER_TARGETS;
    std::copy(m.begin(), m.begin() + t.count, t.members);
    trv::maglev_build(0, m.data(), N, t.slots);
    auto all = [](int) { return true; };
    auto without = [](int down) { return [down](int n) { return n != down; }; };
    std::map<int, int> moved_to;
    int moved = 0, of_down = 0;
    for (int i = 0; i < FLOWS; ++i) {
        auto before = trv::maglev_pick(t, flow(i), false, all);
        auto after = trv::maglev_pick(t, flow(i), false, without(42));
        ASSERT_EQ(before.target, before.first);
        if (before.target == 42) {
            ++of_down;
            EXPECT_NE(after.target, 42);
            EXPECT_NE(after.target, 0);
            ++moved_to[after.target];
        } else if (after.target != before.target) {
            ++moved;
        }
        // with failover to backups the table gives none instead
        auto stop = trv::maglev_pick(t, flow(i), true, without(42));
        EXPECT_EQ(stop.target, before.target == 42 ? 0 : before.target);
    }
    EXPECT_EQ(moved, 0);
    EXPECT_GT(of_down, FLOWS / N / 2);
    EXPECT_GT(moved_to.size(), 50u); // spread, not all to one neighbour
    // Nearly everything down: the walk over the members finds the one left.
    int alive = t.members[5].target;
    for (int i = 0; i < 1000; ++i)
        EXPECT_EQ(trv::maglev_pick(t, flow(i), false, [&](int n) { return n == alive; }).target,
                  alive);
}

// Two nodes configured alike, their commands typed in another order and
// their targets numbered otherwise, send every flow to the same address.
TEST(Maglev, NodesAgreeFromTheirConfigurationAlone) {
    auto node = [](Daemon &d, std::vector<std::string> lines) {
        for (trv::TARGETHEALTH &c : d.t().checks) c.started = true; // no check threads
        for (const auto &l : lines) d.run(l);
        for (int n = 1; n <= 8; ++n) trv::target_set_status(d.t(), n, 1);
    };
    std::vector<std::string> a = {"set hashseed 77"}, b;
    for (int n = 1; n <= 8; ++n) {
        std::string p = "target " + std::to_string(n) + " ";
        a.push_back(p + "ipaddr 192.0.2." + std::to_string(20 + n));
        a.push_back(p + "port 8080");
        a.push_back(p + "weight " + std::to_string(n % 3 + 1));
        // node b numbers them the other way round
        std::string q = "target " + std::to_string(9 - n) + " ";
        b.push_back(q + "weight " + std::to_string(n % 3 + 1));
        b.push_back(q + "port 8080");
        b.push_back(q + "ipaddr 192.0.2." + std::to_string(20 + n));
    }
    for (const char *l : {"server 1 ipaddr 192.0.2.10", "server 1 port 80", "server 1 portrel on",
                          "server 1 method maglev", "server 1 targets 1,2,3,4,5,6,7,8"})
        a.push_back(l);
    a.push_back("commit targets 1,2,3,4,5,6,7,8");
    a.push_back("commit server 1");
    // b: the server first, its list in another order, the seed last
    b.insert(b.begin(),
             {"server 1 targets 8,6,4,2,1,3,5,7", "server 1 method m", "server 1 portrel on",
              "server 1 port 80", "server 1 ipaddr 192.0.2.10", "commit server 1"});
    b.push_back("commit targets 2,4,6,8");
    b.push_back("commit targets 7,5,3,1");
    b.push_back("set hashseed 77");
    Daemon da, db;
    node(da, a);
    node(db, b);
    ASSERT_TRUE(da.t().srun[1].maglev && db.t().srun[1].maglev);
    auto addr = [](Daemon &d, int n) { return trv::ip4_text(d.t().cfg.targets[n].ipaddr); };
    int differ = 0;
    std::map<std::string, int> seen;
    for (int i = 0; i < FLOWS; ++i) {
        trv::IP4ADDR c{{10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                        static_cast<uint8_t>(i)}};
        auto port = htons(static_cast<uint16_t>(1024 + i % 3000));
        trv::SELECTION x, y;
        trv::select_work(da.t(), 1, c, port, 0, true, x);
        trv::select_work(db.t(), 1, c, port, 0, true, y);
        ASSERT_GT(x.target, 0);
        if (addr(da, x.target) != addr(db, y.target)) ++differ;
        ++seen[addr(da, x.target)];
    }
    EXPECT_EQ(differ, 0);
    EXPECT_EQ(seen.size(), 8u);
    // another seed, another table
    da.run("set hashseed 78");
    EXPECT_NE(memcmp(da.t().srun[1].maglev->slots, db.t().srun[1].maglev->slots,
                     sizeof da.t().srun[1].maglev->slots),
              0);
}

class MaglevFarm : public trv::test::FarmTest {
  protected:
    void server1(std::initializer_list<std::string> lines) {
        for (const auto &l : lines) d.run("server 1 " + l);
        run({"server 1 ipaddr 198.51.100.10", "server 1 port 80", "server 1 method maglev"});
        d.run("commit server 1"); // warns of the targets' missing health checks
        ASSERT_TRUE(server(1).enabled);
    }
    int pick(int i) {
        trv::IP4ADDR c{{10, 9, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}};
        trv::SELECTION w;
        trv::select_work(d.t(), 1, c, htons(40000), 0, true, w);
        return w.target;
    }
    std::vector<int> picks() {
        std::vector<int> v;
        for (int i = 0; i < 4000; ++i) v.push_back(pick(i));
        return v;
    }
};

// Target 2 goes down: only its flows move, to a second choice or, with
// failover to backups, to the backup.
TEST_F(MaglevFarm, ADownTargetMovesOnlyItsFlows) {
    struct Case {
        const char *what;
        std::vector<std::string> server;
        int to; // where the flows of 2 go: 0 the other targets
    };
    const Case cases[] = {
        {"second choice", {"targets 1,2,3"}, 0},
        {"failover backup", {"targets 1,2,3", "backups 4", "failover backup"}, 4},
    };
    for (const auto &c : cases) {
        for (int n = 1; n <= 4; ++n) set_up(n, true);
        if (server(1).enabled) {
            d.run("edit server 1");
            run({"server 1 failover normal", "server 1 backups none"});
        }
        for (const auto &l : c.server) d.run("server 1 " + l);
        server1({});
        auto before = picks();
        set_up(2, false);
        auto after = picks();
        int of_two = 0;
        for (size_t i = 0; i < before.size(); ++i) {
            if (before[i] != 2) {
                EXPECT_EQ(after[i], before[i]) << c.what << " flow " << i;
                continue;
            }
            ++of_two;
            if (c.to)
                EXPECT_EQ(after[i], c.to) << c.what;
            else
                EXPECT_TRUE(after[i] == 1 || after[i] == 3) << c.what << " " << after[i];
        }
        EXPECT_GT(of_two, 1000) << c.what;
        set_up(2, true);
        EXPECT_EQ(picks(), before) << c.what; // back where they were
    }
}

// The table follows the configuration: the registered targets of the list,
// their weights and the seed; it exists only while the server uses it.
TEST_F(MaglevFarm, TableFollowsRegisteredTargetsWeightsAndSeed) {
    server1({"targets 1,2,3,4"});
    const trv::MAGLEV *m = d.t().srun[1].maglev.get();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->count, 4);
    auto count = [&](int n) {
        return std::count(m->slots, m->slots + MAGLEV_SLOTS, static_cast<uint16_t>(n));
    };
    auto before = std::vector<uint16_t>(m->slots, m->slots + MAGLEV_SLOTS);
    // down or disabled: still in the table (its flows come back to it)
    d.run("disable target 3");
    EXPECT_EQ(d.t().srun[1].maglev.get(), m);
    EXPECT_EQ(std::vector<uint16_t>(m->slots, m->slots + MAGLEV_SLOTS), before);
    // unregistered: out; registered again with another weight: in, heavier
    run({"unregister target 3"});
    EXPECT_EQ(m->count, 3);
    EXPECT_EQ(count(3), 0);
    run({"target 3 weight 3"});
    d.run("register target 3");
    EXPECT_EQ(m->count, 4);
    EXPECT_NEAR(static_cast<double>(count(3)) / MAGLEV_SLOTS, 0.5, 0.001);
    run({"set hashseed 5"});
    EXPECT_EQ(m->seed, 5u);
    run({"disable server 1"});
    EXPECT_EQ(d.t().srun[1].maglev, nullptr);
    run({"unregister server 1", "server 1 method rr"});
    d.run("commit server 1");
    ASSERT_TRUE(server(1).enabled);
    EXPECT_EQ(d.t().srun[1].maglev, nullptr);
}

// Through the data path: a client's first frame goes to the target of its
// slot, its session keeps it there, and with portrel each connection of one
// client is a flow of its own.
TEST_F(MaglevFarm, TheDataPathSendsEachFlowToItsSlotsTarget) {
    server1({"targets 1,2,3,4", "portrel on"});
    const trv::MAGLEV &m = *d.t().srun[1].maglev;
    drain(peer2); // what the commit announced
    std::map<int, int> used;
    for (int i = 0; i < 40; ++i) {
        std::string client = "198.51.100." + std::to_string(50 + i % 10);
        auto sport = static_cast<uint16_t>(40000 + i);
        auto frame = trv::test::FrameBuilder()
                         .eth("06:00:c6:33:64:0a", "02:00:00:00:00:50")
                         .ip(client.c_str(), "198.51.100.10")
                         .tcp(sport, 80)
                         .build();
        trv::IP4ADDR c = trv::test::ip4(client.c_str());
        int want = m.slots[trv::maglev_slot(m.seed, trv::maglev_key(c, htons(sport)), 0)];
        for (int again = 0; again < 2; ++again) {
            in(eth1, frame);
            auto sent = drain(peer2);
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(trv::ip4_text(trv::ip4_at(sent[0].data() + 30)), target_ip(want));
        }
        ++used[want];
    }
    EXPECT_EQ(d.t().sessions.count, 40);
    EXPECT_GE(used.size(), 3u);
}

} // namespace
