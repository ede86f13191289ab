#include "fixture.hpp"
#include "trv/common/clock.hpp"
#include "trv/common/eventlog.hpp"

#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

using trv::test::Daemon;

namespace {

std::vector<std::string> shown(Daemon &d) {
    trv::StrOut o;
    trv::log_show(d.t(), o);
    std::vector<std::string> lines;
    std::istringstream in(o.text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

TEST(EventLog, LineCarriesTimeLevelAndMessage) {
    Daemon d;
    d.platform.clock = 1'700'000'000;
    setenv("TZ", "UTC", 1);
    tzset();
    trv::log_msg(d.t(), 5, "target %d is %s", 3, "up");
    EXPECT_EQ(shown(d), std::vector<std::string>{"  2023/11/14 22:13:20 5 target 3 is up"});
}

TEST(EventLog, RingShowsOldestFirstAndAtMost39) {
    struct Case {
        int logged;
        size_t shown;
        int first;
    };
    for (const Case c : {Case{3, 3, 0}, Case{39, 39, 0}, Case{40, 39, 1}, Case{45, 39, 6}}) {
        Daemon d;
        for (int i = 0; i < c.logged; ++i) trv::log_msg(d.t(), 6, "line %d", i);
        auto lines = shown(d);
        ASSERT_EQ(lines.size(), c.shown) << c.logged;
        EXPECT_NE(lines.front().find(" 6 line " + std::to_string(c.first)), std::string::npos);
        EXPECT_NE(lines.back().find(" 6 line " + std::to_string(c.logged - 1)), std::string::npos);
    }
}

TEST(EventLog, LongMessageIsCutTo125Characters) {
    Daemon d;
    std::string msg(200, 'm');
    trv::log_msg(d.t(), 3, "%s", msg.c_str());
    auto lines = shown(d);
    ASSERT_EQ(lines.size(), 1u);
    // "  " + date/time (19) + " " + level + " " + 125 characters
    EXPECT_EQ(lines[0].size(), 2 + 19 + 1 + 2 + 125u);
    EXPECT_EQ(lines[0].substr(lines[0].size() - 126), " " + std::string(125, 'm'));
}

TEST(Uptime, CountsAskedSecondsAndIgnoresClockSteps) {
    Daemon d;
    auto &p = d.platform;
    EXPECT_EQ(trv::uptime_seconds(d.t()), 0u);
    p.clock += 1;
    EXPECT_EQ(trv::uptime_seconds(d.t()), 1u);
    EXPECT_EQ(trv::uptime_seconds(d.t()), 1u);
    p.clock -= 3600; // wall clock set back an hour
    EXPECT_EQ(trv::uptime_seconds(d.t()), 2u);
    p.clock += 1;
    EXPECT_EQ(trv::uptime_seconds(d.t()), 3u);
    p.clock += 10; // ten seconds unobserved count once
    EXPECT_EQ(trv::uptime_seconds(d.t()), 4u);
    EXPECT_EQ(d.out("show uptime"), "  current uptime is 4 seconds\n");
}

} // namespace
