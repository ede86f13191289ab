// `show flow`: where a client's flow to a virtual server goes and why, and
// that asking changes nothing.
#include "farm_fixture.hpp"
#include "trv/engine/frame_view.hpp"
#include "trv/engine/select.hpp"
#include "trv/engine/sessions.hpp"

#include <cstdlib>
#include <functional>

namespace {

// Fixture that builds server 1 and sets engine state directly through d.t(), so each case can
// reach one state before it asks for the report.
class FlowShow : public trv::test::FarmTest {
  public:
    // The given lines run before the fixed address and port are set, and the commit comes last;
    // the assertion stops a case whose server did not come up.
    void server1(const std::vector<std::string> &lines) {
        for (const auto &l : lines) d.run("server 1 " + l);
        run({"server 1 ipaddr 198.51.100.10", "server 1 port 80"});
        d.run("commit server 1"); // warns of the targets' missing health checks
        ASSERT_TRUE(server(1).enabled);
    }
    // Target n gets an agent report of value with its last good answer stamped now(), then
    // target_evaluate re-evaluates the target with that value.
    void agent(int n, int value) {
        target(n).agent_interval = 1;
        target(n).agent_timeout = 10;
        d.t().checks[n].agent.last_ok = static_cast<int32_t>(now());
        live(n).agent_value = value;
        trv::target_evaluate(d.t(), n);
    }
    // A new session's choice, as a client's first frame makes it.
    int select(const char *client) {
        auto f = trv::test::FrameBuilder()
                     .eth("06:00:c6:33:64:0a", "02:00:00:00:00:50")
                     .ip(client, "198.51.100.10")
                     .tcp(40000, 80)
                     .build();
        trv::FrameView v;
        trv::frame_parse(f.data(), static_cast<int>(f.size()), v);
        return trv::select_target(d.t(), 1, v);
    }
    // The session is stored with client port 0; the "session held" case asks with port 1234 and
    // still finds it.
    void session(int target) {
        trv::st_insert(d.t(), d.t().sessions, trv::test::ip4("10.0.0.1"), 0, 1, target, 0);
    }
};

std::string text(std::initializer_list<std::string> lines) {
    std::string s;
    for (const auto &l : lines) s += l + "\n";
    return s;
}

// FLOW is the flow line of a query without a client port, which the report shows as "port any".
const std::string FLOW = "  flow      10.0.0.1 port any to 198.51.100.10 port 80 (tcp)";
const std::string SERVER = "  server    1";
const std::string NO_SESSION = "  session   none: the next frame chooses";
const std::string HEADER = "    target weight     agent sessions  maxsess state";
const std::string SESSION_ROWS = "<the rows of show sessions>";
// A target row with weight 1 and with sessions and maxsess at 0; the default agent is a dash
// padded to its column's nine characters.
std::string row(int n, const char *state, const char *agent = "        -") {
    char b[128];
    snprintf(b, sizeof b, "    %6d      1 %s        0        0 %s", n, agent, state);
    return b;
}

// One case: what names the test, the server lines go to server1, setup runs after them, line is
// the command and want is its exact output.
struct Case {
    const char *what;
    std::vector<std::string> server; // empty: no server
    std::function<void(FlowShow &)> setup;
    const char *line;
    std::string want;
};

class FlowShowCases : public FlowShow, public ::testing::WithParamInterface<Case> {};

TEST_P(FlowShowCases, TellsWhereAFlowGoesAndWhy) {
    const Case &c = GetParam();
    if (!c.server.empty()) server1(c.server);
    if (c.setup) c.setup(*this);
    std::string got = d.out(c.line);
    d.t().plugins[1] = trv::PLUGINRUN{}; // a case's pretended plugin is not stopped
    std::string want = c.want;
    // The row's bucket comes from the table's own key: as `show sessions` has it.
    size_t at = want.find(SESSION_ROWS);
    // Only the "session held" case has the placeholder; its rows are read after the show, so they
    // are the table as the report left it.
    if (at != std::string::npos)
        want.replace(at, SESSION_ROWS.size(), d.out("show sessions 10.0.0.1"));
    EXPECT_EQ(got, want);
}

const std::vector<Case> CASES = {
    {"no matching server",
     {},
     nullptr,
     "show flow 10.0.0.1 40000 198.51.100.10 81",
     text({"  flow      10.0.0.1 port 40000 to 198.51.100.10 port 81 (tcp or udp)",
           "  server    none: no virtual server takes this flow"})},
    {"server not enabled",
     {"targets 1"},
     [](FlowShow &f) { f.d.run("disable server 1"); },
     "show flow 10.0.0.1 198.51.100.10 80",
     text({FLOW, "  server    1, not enabled: the flow is not balanced"})},
    {"rr: the next new session's target",
     {"targets 1,2,3"},
     [](FlowShow &f) { f.select("10.0.0.9"); },
     "show flow 10.0.0.1 198.51.100.10 80",
     text({FLOW, SERVER, NO_SESSION, "  method    rr", "  next      position 2 of 3", HEADER,
           row(1, "usable"), row(2, "usable"), row(3, "usable"),
           "  choice    target 2 (the next new session of this server gets it)"})},
    {"session held",
     {"targets 1,2,3"},
     [](FlowShow &f) { f.session(3); },
     "show flow 10.0.0.1 1234 198.51.100.10 80",
     text({"  flow      10.0.0.1 port 1234 to 198.51.100.10 port 80 (tcp)", SERVER,
           "  session   held by target 3"}) +
         SESSION_ROWS},
    {"session on a target that is down",
     {"targets 1,2,3", "method hash"},
     [](FlowShow &f) {
         f.session(3);
         // With target 3 down the session no longer decides: the hash starts at position 3 of 3,
         // passes the down target 3 and lands on target 1.
         f.set_up(3, false);
     },
     "show flow 10.0.0.1 198.51.100.10 80",
     text({FLOW, SERVER, "  session   target 3 is down: the next frame chooses anew",
           "  method    hash", "  start     position 3 of 3 (address bytes OR 11)", HEADER,
           row(1, "usable"), row(2, "usable"), row(3, "down"), "  choice    target 1"})},
    {"random: weights, no draw",
     {"targets 1,2,3", "method random"},
     [](FlowShow &f) {
         // Weights 5, none (down) and 1 give a draw sum of 6; the report shows the weights but
         // draws nothing.
         f.target(1).weight = 5;
         f.set_up(2, false);
     },
     "show flow 10.0.0.1 198.51.100.10 80",
     text({FLOW, SERVER, NO_SESSION, "  method    random",
           "    target weight     agent sessions  maxsess      draw state",
           "         1      5         -        0        0         5 usable",
           "         2      1         -        0        0         - down",
           "         3      1         -        0        0         1 usable",
           "  choice    random among the usable targets by their draw weights (sum 6)"})},
    {"rndagent: derived weights",
     {"targets 1,2", "method rndagent"},
     [](FlowShow &f) {
         // Agent values 10 and 30 become draws of 7500 and 2500 out of 10000, so the lower value
         // gets the larger share.
         f.agent(1, 10);
         f.agent(2, 30);
     },
     "show flow 10.0.0.1 198.51.100.10 80",
     text({FLOW, SERVER, NO_SESSION, "  method    rndagent",
           "    target weight     agent sessions  maxsess      draw state",
           "         1      1        10        0        0      7500 usable",
           "         2      1        30        0        0      2500 usable",
           "  choice    random among the usable targets by their draw weights (sum 10000)"})},
    {"agent: the least loaded",
     {"targets 1,2,3", "method agent"},
     [](FlowShow &f) {
         // Target 3 has no agent value and shows dashes; the lowest reported value, target 2 with
         // 10, is chosen.
         f.agent(1, 20);
         f.agent(2, 10);
     },
     "show flow 10.0.0.1 198.51.100.10 80",
     text({FLOW, SERVER, NO_SESSION, "  method    agent",
           "    target weight     agent sessions  maxsess eff_agent state",
           "         1      1        20        0        0        20 usable",
           "         2      1        10        0        0        10 usable",
           "         3      1         -        0        0         - usable",
           "  choice    target 2"})},
    {"maglev: slot and second choice",
     {"targets 1,2,3", "method maglev"},
     [](FlowShow &f) { f.set_up(2, false); },
     "show flow 10.0.0.1 198.51.100.10 80",
     text({FLOW, SERVER, NO_SESSION, "  method    maglev",
           "  slot      38709 holds target 2 (down)",
           "  second    target 3 (draw 2 into the table)", HEADER, row(1, "usable"), row(2, "down"),
           row(3, "usable"), "  choice    target 3"})},
    {"maglev, failover backup",
     {"targets 1,2,3", "method maglev", "failover backup", "backups 4"},
     [](FlowShow &f) { f.set_up(2, false); },
     "show flow 10.0.0.1 198.51.100.10 80",
     text({FLOW, SERVER, NO_SESSION, "  method    maglev",
           "  slot      38709 holds target 2 (down)",
           "  failover  backup: the backups take the flow", HEADER, row(1, "usable"),
           row(2, "down"), row(3, "usable"), "  backup    4 usable",
           "  choice    backup 4 (from a point of the flow's)"})},
    {"backups when no target is usable",
     {"targets 1,2", "backups 3,4"},
     [](FlowShow &f) {
         // No target is usable, so the backups decide: backup 3 is down and backup 4 is taken.
         f.set_up(1, false);
         f.target(2).softdisabled = 1;
         f.set_up(3, false);
     },
     "show flow 10.0.0.1 198.51.100.10 80",
     text({FLOW, SERVER, NO_SESSION, "  method    rr", "  next      position 1 of 2", HEADER,
           row(1, "down"), row(2, "softdis"), "  backups   3 down, 4 usable",
           "  choice    backup 4 (the backups' next in turn)"})},
    {"nothing usable",
     {"targets 1", "backup 2"},
     [](FlowShow &f) {
         f.set_up(1, false);
         f.set_up(2, false);
     },
     "show flow 10.0.0.1 198.51.100.10 80",
     text({FLOW, SERVER, NO_SESSION, "  method    rr", "  next      position 1 of 1", HEADER,
           row(1, "down"), "  backup    2 down",
           "  choice    none: no usable target or backup, the frame would be dropped"})},
    {"plugin: not asked",
     {"targets 1,2"},
     [](FlowShow &f) {
         // As if it ran: never asked, and forgotten before the test ends.
         snprintf(f.server(1).plugin, sizeof f.server(1).plugin, "/usr/local/bin/pick");
         // A plugin path and a run entry with pid 999999 make the plugin look as if it were
         // running; the test resets plugins[1] right after the show.
         trv::PLUGINRUN &p = f.d.t().plugins[1];
         p.pid = 999999;
         p.in = p.out = 0;
     },
     "show flow 10.0.0.1 198.51.100.10 80",
     text({FLOW, SERVER, NO_SESSION,
           "  plugin    decides first and is not asked here; if it leaves the choice:",
           "  method    rr", "  next      position 1 of 2", HEADER, row(1, "usable"),
           row(2, "usable"),
           "  choice    target 1 (the next new session of this server gets it)"})},
    {"usage",
     {},
     nullptr,
     "show flow 10.0.0.1 x 198.51.100.10 80",
     "  ERROR: usage: show flow <client> [<client port>] <server address> [<port>]\n"},
};

// gtest parameter names take only letters, digits and underscores, so "rr: the next new session's
// target" becomes "rr__the_next_new_session_s_target"; the cast keeps isalnum defined for bytes
// above 127.
INSTANTIATE_TEST_SUITE_P(Cases, FlowShowCases, ::testing::ValuesIn(CASES), [](const auto &info) {
    std::string n = info.param.what;
    for (char &ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
});

} // namespace

namespace {

// Asking moves no round-robin position, draws no random number, makes,
// refreshes or ages no session and leaves the selection's work fields.
TEST_F(FlowShow, AskingChangesNothing) {
    // A random method, a backup and a held session put the random draw, the backup position and
    // the session table within the show's reach.
    server1({"targets 1,2,3", "backups 4", "method random"});
    session(2);
    trv::SESSION *held =
        trv::st_lookup_server(d.t(), d.t().sessions, trv::test::ip4("10.0.0.1"), 0, 1);
    ASSERT_NE(held, nullptr);
    // The held session is read through its pointer in each snapshot; moving on by 5 first means a
    // show that refreshed it would change its last.
    advance(5);
    // Every field the show could move, including the marks of targets 1 to 4 (index 0 stays 0) and
    // the next random number; the defaulted == compares them all, the array element by element.
    struct Seen {
        int32_t rr_next, backup_next, count, cursor;
        unsigned last;
        int32_t marks[5];
        long draw;
        bool operator==(const Seen &) const = default;
    };
    auto seen = [&] {
        Seen s{d.t().srun[1].rr_next,
               d.t().srun[1].backup_next,
               d.t().sessions.count,
               static_cast<int32_t>(d.t().sessions.cursor),
               held->last,
               {},
               0};
        for (int n = 1; n <= 4; ++n) s.marks[n] = live(n).sel_mark;
        return s;
    };
    // Every command runs under the same seed 11, with one random() after it: a command that drew
    // numbers itself leaves a different draw than the baseline.
    auto draw_after = [&](const char *line) {
        srandom(11);
        d.out(line);
        Seen s = seen();
        s.draw = random();
        return s;
    };
    set_up(2, false);
    const Seen before = draw_after("show uptime");
    for (const char *line :
         {"show flow 10.0.0.1 198.51.100.10 80", "show flow 10.0.0.2 198.51.100.10 80",
          "show flow 10.0.0.3 5000 198.51.100.10 80"})
        EXPECT_TRUE(draw_after(line) == before) << line;
    for (const char *method : {"rr", "maglev", "rndagent"}) {
        d.run("edit server 1");
        d.run(std::string("server 1 method ") + method);
        d.run("commit server 1");
        // Both snapshots come after the commit and this fixed position, so only what the show
        // moves counts as a difference.
        d.t().srun[1].rr_next = 1;
        const Seen at = draw_after("show uptime");
        EXPECT_TRUE(draw_after("show flow 10.0.0.7 198.51.100.10 80") == at) << method;
    }
}

} // namespace
