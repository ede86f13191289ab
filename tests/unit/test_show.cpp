/*
 * Runs show commands through the daemon fixture and checks that each item name, abbreviation and
 * argument form picks the expected item, judged by the start of its output. The release, instance
 * and creation fields are filled first, so the instance and version lines have fixed text. The
 * cases cover unknown items, a malformed client address and an extra word, and each has its own
 * error line. An unknown item is reported before extra words, so "show bogus 3 x" still names the
 * item while "show s 3 x" reports bad usage. The end checks that empty registries print nothing
 * and that a bare show, show ? and help show print the same list.
 */
#include "fixture.hpp"

#include <gtest/gtest.h>

using trv::test::Daemon;

namespace {

TEST(Show, ItemsResolveInTableOrder) {
    Daemon d;
    d.t().set.instance = 7;
    d.t().set.release_major = 1;
    d.t().set.release_minor = 896;
    // The 11-byte bound fits the ten date characters plus the terminator, so the whole date
    // reaches the version line checked below.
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
        {"show s", "  current number of sessions: 0\n"},
        {"show n", "  TCP: 0 entries\n  UDP: 0 entries\n"},
        {"show network", "  #     name S netaddr"},
        {"show t", "    # ipaddr           port prt net srv sessions"},
        {"show ta", "    # ipaddr           port prt net srv sessions"},
        {"show m", "  ethaddr           tg ifc \n"},
        {"show a", "  ipaddr          ethaddr            tgt net"},
        {"show vi", "  ipaddr          ethaddr           n\n"},
        {"show g", "  no gateway specified\n"},
        {"show vr", "  state     OFF\n"},
        {"show bogus", "  ERROR: item bogus unknown, type show ? for list\n"},
        {"show bogus 3", "  ERROR: item bogus unknown, type show ? for list\n"},
        {"show s 3", "server 3\n  status    not registered\n"},
        {"show sessions 10.0.0.1", "      hash ip-address       port  srv tgt  age   stout\n"},
        {"show sessions 10.0.0", "  ERROR: invalid client ip4-address 10.0.0\n"},
        {"show si", "               STSIZE: 16777216\n sizeof(SESSIONTABLE): 67108884\n      "
                    "sizeof(SESSION): 52\n"},
        {"show s 3 x", "  ERROR: unknown usage, type show ? for list\n"},
        {"show bogus 3 x", "  ERROR: item bogus unknown, type show ? for list\n"},
    };
    for (const auto &c : cases) {
        std::string got = d.out(c.line);
        // Only the prefix is compared because most items go on with rows that depend on state.
        // Streaming the command line makes a failure name its case.
        EXPECT_EQ(got.substr(0, strlen(c.want_prefix)), c.want_prefix) << c.line;
    }
    EXPECT_EQ(d.out("show network 3"), ""); // not registered
    EXPECT_EQ(d.out("show targetr"), "");   // an empty registry
    d.fake_interface("eth0");
    EXPECT_EQ(d.out("show interfaces").rfind("interface eth0\n", 0), 0u);
    EXPECT_EQ(d.out("show interfaces"), d.out("show ifstat"));
    std::string v = d.out("show v");
    EXPECT_NE(v.find("          This is Torvane 1.896 (created 2026/12/16)\n"), std::string::npos);
    // The version text spans exactly seven lines, so an added or lost line fails here even if the
    // matched line is present.
    EXPECT_EQ(std::count(v.begin(), v.end(), '\n'), 7);
    EXPECT_EQ(d.out("show"), d.out("show ?"));
    EXPECT_EQ(d.out("show"), d.out("help show"));
}

} // namespace
