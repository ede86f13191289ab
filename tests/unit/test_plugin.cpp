#include "fixture.hpp"
#include "trv/common/eventlog.hpp"
#include "trv/health/health_state.hpp"
#include "trv/health/plugin.hpp"
#include "trv/health/spawn.hpp"

#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using trv::test::Daemon;

namespace {

// An Ethernet frame carrying an IPv4 header of `ihl` words with the given
// protocol, from 10.1.1.7 port 40000 to 192.168.0.10 port 80.
std::vector<unsigned char> client_frame(unsigned char protocol, int ihl = 5) {
    std::vector<unsigned char> f(14 + ihl * 4 + 8, 0);
    f[12] = 0x08;
    unsigned char *ip = f.data() + 14;
    ip[0] = static_cast<unsigned char>(0x40 | ihl);
    ip[9] = protocol;
    const unsigned char addrs[8] = {10, 1, 1, 7, 192, 168, 0, 10};
    std::copy(addrs, addrs + 8, ip + 12);
    unsigned char *l4 = ip + ihl * 4;
    l4[0] = 40000 >> 8, l4[1] = 40000 & 0xff, l4[2] = 0, l4[3] = 80;
    return f;
}

std::string log_text(Daemon &d) {
    trv::StrOut o;
    trv::log_show(d.t(), o);
    return o.text;
}

std::string file_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gone, or ended and waiting to be collected.
bool ended(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string skip, state;
    if (!(in >> skip >> skip >> state)) return true;
    return state == "Z";
}

// Blocked in a read of its standard input: a request now is answered at once.
bool reading(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/wchan");
    std::string wchan;
    return (in >> wchan) && wchan.find("pipe_read") != std::string::npos;
}

template <typename Pred>
bool within(std::chrono::milliseconds limit, Pred pred) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class PluginTest : public ::testing::Test {
  protected:
    void SetUp() override { trv::reaper_install(); }
    void TearDown() override { trv::plugin_stop(d.t(), 1); }

    pid_t start(const std::string &command) {
        snprintf(server().plugin, sizeof server().plugin, "%s", command.c_str());
        return trv::plugin_start(d.t(), 1);
    }
    // By default with a wait long enough for a loaded machine: the answer
    // comes in time unless the plugin means it to be late.
    int ask(int answer_ms = 2000) {
        auto f = client_frame(6);
        return trv::plugin_ask(d.t(), 1, f.data(), f.size(), answer_ms);
    }
    trv::SERVER &server() { return d.t().cfg.servers[1]; }
    trv::PLUGINRUN &run() { return d.t().plugins[1]; }

    Daemon d;
};

TEST(Plugin, RequestLine) {
    struct Case {
        unsigned char protocol;
        int ihl;
        const char *line;
    };
    const Case cases[] = {
        {6, 5, "TCP 10.1.1.7 40000 192.168.0.10 80\n"},
        {17, 5, "UDP 10.1.1.7 40000 192.168.0.10 80\n"},
        {1, 5, "10.1.1.7 40000 192.168.0.10 80\n"},
        {6, 6, "TCP 10.1.1.7 40000 192.168.0.10 80\n"}, // ports after the options
    };
    for (const Case &c : cases) {
        auto f = client_frame(c.protocol, c.ihl);
        char line[64];
        ASSERT_TRUE(trv::plugin_request(f.data(), f.size(), line, sizeof line));
        EXPECT_STREQ(line, c.line);
    }
    auto f = client_frame(6);
    char line[64];
    EXPECT_FALSE(trv::plugin_request(f.data(), 14 + 20 + 3, line, sizeof line));
    f[14] = 0x44; // header length below 20
    EXPECT_FALSE(trv::plugin_request(f.data(), f.size(), line, sizeof line));
}

TEST(Plugin, AnswerLine) {
    struct Case {
        const char *line;
        int answer;
    };
    const Case cases[] = {
        {"3", 3},
        {" 17 extra", 17},
        {"1024", 1024},
        {"0", trv::PLUGIN_NO_PREFERENCE},
        {"", 0},
        {"target", 0},
        {"-1", trv::PLUGIN_NO_TARGET},
        {"-7", -1},
        {"1025", -1},
        {"99999999999", -1},
    };
    for (const Case &c : cases) EXPECT_EQ(trv::plugin_answer(c.line), c.answer) << c.line;
}

TEST_F(PluginTest, AnswersEveryRequestInTurn) {
    std::string seen = d.dir() + "/requests";
    d.t().params.rows[trv::P_DEBUGSCOPE].current = 2;
    ASSERT_GT(start("n=0; while read l; do echo \"$l\" >> " + seen + "; n=$((n+1)); echo $n; done"),
              0);
    EXPECT_TRUE(trv::plugin_running(d.t(), 1));
    EXPECT_EQ(ask(), 1);
    EXPECT_EQ(ask(), 2);
    EXPECT_EQ(file_text(seen),
              "TCP 10.1.1.7 40000 192.168.0.10 80\nTCP 10.1.1.7 40000 192.168.0.10 80\n");
    std::string log = log_text(d);
    size_t at = 0;
    for (const char *line :
         {"trying to communicate with plugin, server 1", "plugin request data sent, server 1",
          "fflush executed, waiting for data, server 1", "data received, server 1"}) {
        at = log.find(line, at);
        ASSERT_NE(at, std::string::npos) << line;
    }
}

TEST_F(PluginTest, LongAnswerLineKeepsRequestsInStep) {
    // First 5 followed by 1500 zeros, a number beyond the table; then 6.
    ASSERT_GT(start("n=0; while read l; do n=$((n+1)); "
                    "if [ $n = 1 ]; then printf '5%01500d\\n' 0; else echo 6; fi; done"),
              0);
    EXPECT_EQ(ask(), trv::PLUGIN_NO_TARGET);
    EXPECT_EQ(ask(), 6);
}

// However the plugin fails, the session goes to the method within the
// answer's bound, the plugin is dropped once with a message, and later
// sessions do not try it again. A plugin that is late is dropped only after
// PLUGIN_LATE_MAX late answers in a row.
TEST_F(PluginTest, FailingPluginIsDropped) {
    struct Case {
        const char *command;
        bool wait_for_end; // ended before the request: the write fails
        int asks;          // the ask that drops it; 0: any up to PLUGIN_LATE_MAX
    };
    const Case cases[] = {
        {"exit 0", true, 1},
        {"read l", false, 0}, // end of file without an answer
        // Never answers; ends by itself, so that even an unbounded wait ends.
        {"read l; sleep 10", false, trv::PLUGIN_LATE_MAX},
        {"while read l; do sleep 0.3; echo 1; done", false, trv::PLUGIN_LATE_MAX}, // always late
    };
    for (const Case &c : cases) {
        Daemon fresh;
        trv::SERVER &s = fresh.t().cfg.servers[1];
        snprintf(s.plugin, sizeof s.plugin, "%s", c.command);
        pid_t pid = trv::plugin_start(fresh.t(), 1);
        ASSERT_GT(pid, 0);
        if (c.wait_for_end) {
            ASSERT_TRUE(within(std::chrono::seconds(5), [pid] { return ended(pid); }));
        } else {
            ASSERT_TRUE(within(std::chrono::seconds(5), [pid] { return reading(pid); }));
        }

        auto f = client_frame(17);
        int asks = 0;
        while (fresh.t().plugins[1].pid != 0 && asks < trv::PLUGIN_LATE_MAX) {
            auto begin = std::chrono::steady_clock::now();
            EXPECT_EQ(trv::plugin_ask(fresh.t(), 1, f.data(), f.size()), trv::PLUGIN_NO_PREFERENCE)
                << c.command;
            // Far below the 0.3 s a late plugin takes: the wait is bounded.
            EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(200))
                << c.command;
            ++asks;
        }
        if (c.asks != 0) {
            EXPECT_EQ(asks, c.asks) << c.command;
        }
        EXPECT_EQ(fresh.t().plugins[1].pid, 0) << c.command;
        EXPECT_EQ(fresh.t().plugins[1].in, -1);
        EXPECT_EQ(fresh.t().plugins[1].out, -1);
        EXPECT_FALSE(trv::plugin_running(fresh.t(), 1));
        EXPECT_TRUE(within(std::chrono::seconds(5), [pid] { return ended(pid); })) << c.command;

        EXPECT_EQ(trv::plugin_ask(fresh.t(), 1, f.data(), f.size()), trv::PLUGIN_NO_PREFERENCE);
        std::string log = log_text(fresh);
        const std::string message = "6 plugin disabled (server 1)";
        size_t first = log.find(message);
        ASSERT_NE(first, std::string::npos) << c.command;
        EXPECT_EQ(log.find(message, first + 1), std::string::npos) << c.command;
        bool late =
            log.find("4 plugin answered late 5 times in a row (server 1)") != std::string::npos;
        EXPECT_EQ(late, c.asks == trv::PLUGIN_LATE_MAX) << c.command;
    }
}

// A late answer is skipped when it comes, however many are due, so the next
// session gets the answer to its own request; an answer in time starts the
// count of late ones anew, so a plugin that is late only now and then stays.
TEST_F(PluginTest, LateAnswersAreSkippedAndKeepRequestsPaired) {
    // Answers line n with n, the odd ones after 0.1 s.
    ASSERT_GT(start("n=0; while read l; do n=$((n+1)); "
                    "if [ $((n % 2)) = 1 ]; then sleep 0.1; fi; echo $n; done"),
              0);
    const int bound = trv::PLUGIN_ANSWER_MS;
    auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
    EXPECT_EQ(ask(bound), trv::PLUGIN_NO_PREFERENCE); // 1 is late
    EXPECT_EQ(ask(bound), trv::PLUGIN_NO_PREFERENCE); // 2 waits behind it
    EXPECT_EQ(run().unanswered, 2);
    settle();
    for (int n = 3; n < 3 + 2 * trv::PLUGIN_LATE_MAX; ++n) {
        if (n % 2 == 1) {
            EXPECT_EQ(ask(bound), trv::PLUGIN_NO_PREFERENCE) << n;
            settle(); // the late answer comes before the next request
        } else {
            EXPECT_EQ(ask(), n);
            EXPECT_EQ(run().unanswered, 0);
        }
    }
    EXPECT_TRUE(trv::plugin_running(d.t(), 1));
}

TEST_F(PluginTest, StopKillsTheWholePlugin) {
    std::string pidfile = d.dir() + "/child";
    pid_t pid = start("sleep 30 & echo $! > " + pidfile + "; wait");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(within(std::chrono::seconds(5), [&] { return file_text(pidfile).size() > 1; }));
    pid_t child = std::stoi(file_text(pidfile));

    trv::plugin_stop(d.t(), 1);
    EXPECT_EQ(run().pid, 0);
    EXPECT_EQ(run().in, -1);
    EXPECT_EQ(run().out, -1);
    EXPECT_TRUE(within(std::chrono::seconds(5), [pid] { return ended(pid); }));
    EXPECT_TRUE(within(std::chrono::seconds(5), [child] { return ended(child); }));

    // Enabled again: a fresh plugin.
    ASSERT_GT(start("while read l; do echo 4; done"), 0);
    EXPECT_NE(run().pid, pid);
    EXPECT_EQ(ask(), 4);
}

} // namespace
