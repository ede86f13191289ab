// Target selection: each method's choice over targets that are up, down,
// limited or soft-disabled, and the backups behind them.
#include "farm_fixture.hpp"
#include "trv/engine/frame_view.hpp"
#include "trv/engine/select.hpp"

#include <cstdlib>
#include <map>

using trv::test::FrameBuilder;

namespace {

// Tests select_target, which picks a target of server 1 for a parsed client frame. The fixture
// sets server 1 up through the same command text the command line takes, then for each pick builds
// one TCP frame from the client to the server's address and port, parses it into a FrameView and
// asks for a target. Between picks the tests change target settings and run state directly through
// target, live and server, and round robin keeps its place in the server's run state from one pick
// to the next, so the order of picks matters.
class Select : public trv::test::FarmTest {
  protected:
    // Extra lines go in before the address and port, and any error text they leave stops the test
    // before the commit; ASSERT_EQ here returns only from this helper.
    void server1(std::initializer_list<std::string> lines) {
        for (const auto &l : lines) d.run("server 1 " + l);
        d.run("server 1 ipaddr 198.51.100.10");
        d.run("server 1 port 80");
        ASSERT_EQ(d.errtext(), "");
        d.run("commit server 1");
    }
    // Only the client address varies, which is what the hash method reads; the result is a target
    // number, or zero or less when none can be used.
    int pick(const char *client = "198.51.100.50") {
        auto f = FrameBuilder()
                     .eth("06:00:c6:33:64:0a", "02:00:00:00:00:50")
                     .ip(client, "198.51.100.10")
                     .tcp(40000, 80)
                     .build();
        trv::FrameView v;
        trv::frame_parse(f.data(), static_cast<int>(f.size()), v);
        return trv::select_target(d.t(), 1, v);
    }
    std::vector<int> picks(int count) {
        std::vector<int> out;
        for (int i = 0; i < count; ++i) out.push_back(pick());
        return out;
    }
    // Gives target n an agent check that answered at now() with value, so the load-based methods
    // count it.
    void agent(int n, int value) {
        trv::TARGET &g = target(n);
        g.agent_interval = 1;
        g.agent_timeout = 10;
        d.t().checks[n].agent.last_ok = static_cast<int32_t>(now());
        live(n).agent_value = value;
        trv::target_evaluate(d.t(), n); // as the agent's answer would
    }
};

struct RrCase {
    const char *what;
    std::vector<std::string> server;
    int down; // 0: all up
    std::vector<int> want;
};

class RoundRobin : public Select, public ::testing::WithParamInterface<RrCase> {};

// The case's lines go in first; server1 with no lines then adds the address and port and commits.
TEST_P(RoundRobin, SkipsDownTargetsOrHandsOverToBackups) {
    const RrCase &c = GetParam();
    for (const auto &l : c.server) d.run("server 1 " + l);
    server1({});
    if (c.down) set_up(c.down, false);
    EXPECT_EQ(picks(static_cast<int>(c.want.size())), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RoundRobin,
    ::testing::Values(
        RrCase{"all up", {"targets 1,2,3"}, 0, {1, 2, 3, 1, 2}},
        RrCase{"2 down", {"targets 1,2,3"}, 2, {1, 3, 1, 3}},
        // the session that would have gone to 2 goes to the backup, and so
        // does every one after it while 2 stays down
        RrCase{"2 down, failover backup",
               {"targets 1,2,3", "backups 4", "failover backup"},
               2,
               {1, 4, 4}},
        RrCase{"backups idle while targets are up", {"targets 1,2", "backups 4"}, 0, {1, 2, 1}},
        RrCase{"targets down: backups in turn", {"targets 1", "backups 3,4"}, 1, {3, 4, 3}}),
    [](const auto &info) {
        // Test names may hold only letters, digits and underscores, so every other character of
        // what is replaced.
        std::string n = info.param.what;
        for (char &ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST_F(Select, NothingUsableGivesNone) {
    server1({"targets 1,2", "backups 3"});
    for (int n : {1, 2, 3}) set_up(n, false);
    // With both targets and the backup down there is no target to give.
    EXPECT_LE(pick(), 0);
    set_up(3, true);
    EXPECT_EQ(pick(), 3);
}

TEST_F(Select, HashStartsWhereTheOrOfTheAddressBytesPoints) {
    server1({"targets 1,2,3", "method hash"});
    // 10.0.0.1 and 10.0.0.3 both OR to 11: position 11 mod 3 = 2
    EXPECT_EQ(pick("10.0.0.1"), 3);
    EXPECT_EQ(pick("10.0.0.3"), 3);
    EXPECT_EQ(pick("10.0.0.5"), 1); // 15 mod 3 = 0
    set_up(3, false);
    EXPECT_EQ(pick("10.0.0.1"), 1); // on from 3, wrapping
}

TEST_F(Select, RandomFollowsTheWeights) {
    server1({"targets 1,2,3", "method random"});
    target(1).weight = 1;
    target(2).weight = 3;
    set_up(3, false); // down targets take no share
    // A fixed seed keeps the counts the same from run to run; weights 1 and 3 should give about
    // three picks of 2 for each pick of 1.
    srandom(7);
    std::map<int, int> seen;
    for (int i = 0; i < 4000; ++i) ++seen[pick()];
    EXPECT_EQ(seen.count(3), 0u);
    EXPECT_NEAR(static_cast<double>(seen[2]) / seen[1], 3.0, 0.35);
    // rndtest asks the same choice whatever the method
    server(1).method = 0;
    std::string out = d.out("rndtest 1");
    // Target 3 is down, so only 1 or 2 may come back.
    EXPECT_TRUE(out == "1\n" || out == "2\n") << out;
    EXPECT_EQ(d.out("rndtest 513"), "  ERROR: server index out of range\n");
    EXPECT_EQ(d.out("rndtest 2"), "0\n"); // a server without targets
}

TEST_F(Select, LeastLoadedMethods) {
    struct Case {
        int method;              // 3 agent, 4 session
        std::vector<int> agents; // agent value per target 1..3, -1: no agent check
        std::vector<uint32_t> sessions;
        int want;
    };
    // In the first case target 1 has no agent check, so 3 wins with 20 against 30 though 1 looks
    // idle; with sessions 4, 2, 3 target 2 has the fewest.
    const Case cases[] = {
        // targets without an agent check do not count, however idle
        {3, {-1, 30, 20}, {0, 0, 0}, 3},
        {3, {20, 20, -1}, {0, 0, 0}, 1}, // a tie goes to the first
        {4, {-1, -1, -1}, {4, 2, 3}, 2},
        {4, {-1, -1, -1}, {2, 2, 2}, 1},
    };
    server1({"targets 1,2,3"});
    for (const auto &c : cases) {
        for (int n = 1; n <= 3; ++n) {
            // Clears an agent check left by an earlier case; agent sets it again where the case
            // gives a value.
            target(n).agent_interval = 0;
            if (c.agents[n - 1] >= 0) agent(n, c.agents[n - 1]);
            live(n).sessions.set(c.sessions[n - 1]);
        }
        server(1).method = c.method;
        EXPECT_EQ(pick(), c.want) << c.method << " " << c.want;
    }
}

TEST_F(Select, ScaleAndOffsetChangeTheLoadCompared) {
    // Agent values 10 and 30 make target 1 the less loaded until its value is scaled or offset.
    agent(1, 10);
    agent(2, 30);
    server1({"targets 1,2", "method agent"});
    EXPECT_EQ(pick(), 1);
    target(1).scale = 4.0; // 40 against 30
    EXPECT_EQ(pick(), 2);
    target(1).scale = 1.0;
    target(1).offset = 25; // 35 against 30
    EXPECT_EQ(pick(), 2);
}

TEST_F(Select, RndagentWeighsTargetsInverselyToTheirLoad) {
    agent(1, 10);
    agent(2, 30);
    server1({"targets 1,2", "method rndagent"});
    srandom(3);
    std::map<int, int> seen;
    for (int i = 0; i < 4000; ++i) ++seen[pick()];
    // Loads 10 and 30 give inverse weights in the ratio 3:1, here 7500 and 2500, which sum to
    // 10000.
    EXPECT_EQ(live(1).sel_weight, 7500);
    EXPECT_EQ(live(2).sel_weight, 2500);
    EXPECT_NEAR(static_cast<double>(seen[1]) / seen[2], 3.0, 0.35);
}

TEST_F(Select, LimitsAndSoftDisableKeepNewSessionsAway) {
    struct Case {
        const char *what;
        void (*limit)(trv::TARGET &g, trv::TARGETRUN &r);
        bool usable;
    };
    // Each limit is inclusive: a target at its maximum still takes sessions, one above it does
    // not.
    const Case cases[] = {
        {"5 sessions, maxsessions 5",
         [](trv::TARGET &g, trv::TARGETRUN &r) { g.maxsessions = 5, r.sessions.set(5); }, true},
        {"6 sessions, maxsessions 5",
         [](trv::TARGET &g, trv::TARGETRUN &r) { g.maxsessions = 5, r.sessions.set(6); }, false},
        {"agent 50, maxagent 50",
         [](trv::TARGET &g, trv::TARGETRUN &r) { g.maxagent = 50, r.agent_value = 50; }, true},
        {"agent 51, maxagent 50",
         [](trv::TARGET &g, trv::TARGETRUN &r) { g.maxagent = 50, r.agent_value = 51; }, false},
        {"soft-disabled", [](trv::TARGET &g, trv::TARGETRUN &) { g.softdisabled = 1; }, false},
    };
    server1({"targets 1,2"});
    for (const auto &c : cases) {
        trv::TARGET &g = target(1);
        trv::TARGETRUN &r = live(1);
        // Resets target 1's limits, counts and soft-disable so only the case's own setting
        // applies.
        g.maxsessions = g.maxagent = 0;
        r.sessions.set(0);
        r.agent_value = g.softdisabled = 0;
        c.limit(g, r);
        // Sends round robin back to the first target, so a usable target 1 is picked and an
        // unusable one hands the session to 2.
        d.t().srun[1].rr_next = 0;
        EXPECT_EQ(pick(), c.usable ? 1 : 2) << c.what;
    }
}

} // namespace
