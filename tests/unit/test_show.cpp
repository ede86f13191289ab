#include "fixture.hpp"

#include <gtest/gtest.h>

using trv::test::Daemon;

namespace {

TEST(Show, ItemsResolveInTableOrder) {
    Daemon d;
    d.t().set.instance = 7;
    d.t().set.release_major = 1;
    d.t().set.release_minor = 896;
    snprintf(d.t().set.creation_date, 11, "2026/12/16");
    struct Case {
        const char *line;
        const char *want_prefix;
    };
    const Case cases[] = {
        {"show instance", "  this is Torvane instance 7\n"},
        {"show i", "  this is Torvane instance 7\n"},
        {"sh u", "  current uptime is 0 seconds\n"},
        {"show p", "            name        min"},
        {"show s", "  ERROR: show stinfo is not available yet\n"},
        {"show n", "  ERROR: show nat is not available yet\n"},
        {"show network", "  ERROR: show networks is not available yet\n"},
        {"show t", "  ERROR: show targets is not available yet\n"},
        {"show bogus", "  ERROR: item bogus unknown, type show ? for list\n"},
        {"show bogus 3", "  ERROR: item bogus unknown, type show ? for list\n"},
        {"show s 3", "  ERROR: show server is not available yet\n"},
    };
    for (const auto &c : cases) {
        std::string got = d.out(c.line);
        EXPECT_EQ(got.substr(0, strlen(c.want_prefix)), c.want_prefix) << c.line;
    }
    std::string v = d.out("show v");
    EXPECT_NE(v.find("          This is Torvane 1.896 (created 2026/12/16)\n"), std::string::npos);
    EXPECT_EQ(std::count(v.begin(), v.end(), '\n'), 7);
    EXPECT_EQ(d.out("show"), d.out("show ?"));
    EXPECT_EQ(d.out("show"), d.out("help show"));
}

} // namespace
