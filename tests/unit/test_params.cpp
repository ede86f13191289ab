/*
 * Drives the daemon's parameter commands through the Daemon fixture and checks both the text they
 * print and the table they change. The first test runs a list of "set" lines in order on one
 * daemon, compares each output with an expected error line or with nothing, and then reads the
 * parameter back with params.get. Because state carries over from case to case, a rejected value
 * leaves whatever the earlier cases set. The second test checks the layout of "show parameters":
 * its two header lines, the fixed-width rows, one row per parameter and the order of the last
 * four.
 */
#include "fixture.hpp"
#include "trv/command/params.hpp"

#include <gtest/gtest.h>

using trv::test::Daemon;

namespace {

TEST(Params, SetChecksNamesBoundsAndDefault) {
    struct Case {
        const char *line;
        const char *error; // "" when accepted
        trv::ParamId id;
        // The value after the line runs. A rejected line keeps the earlier value, so "arplookup
        // 61" expects the 60 set by the case before it. "d" or "default" restores the default, and
        // trailing text is ignored, so "900s" gives 900.
        int32_t want;
    };
    const Case cases[] = {
        {"set arplookup 4", "value 4 out of bounds", trv::P_ARPLOOKUP, 10},
        {"set arplookup 5", "", trv::P_ARPLOOKUP, 5},
        {"set arplookup 60", "", trv::P_ARPLOOKUP, 60},
        {"set arplookup 61", "value 61 out of bounds", trv::P_ARPLOOKUP, 60},
        {"set arplookup d", "", trv::P_ARPLOOKUP, 10},
        {"set sessiontimeout -1", "value -1 out of bounds", trv::P_SESSIONTIMEOUT, 600},
        {"set sessiontimeout 4294967896", "value 4294967896 out of bounds", trv::P_SESSIONTIMEOUT,
         600},
        {"set sessiontimeout 900s", "", trv::P_SESSIONTIMEOUT, 900},
        {"set sendprobes 1", "", trv::P_SENDPROBES, 1},
        {"set sendprobes abc", "", trv::P_SENDPROBES, 0},
        {"set arptime 5", "parameter arptime unknown", trv::P_ARPTIMEOUT, 0},
        {"set bmpsize 20", "", trv::P_BMPSIZE, 20},
        {"set bmpsize default", "", trv::P_BMPSIZE, 1514},
        {"set hcportoffset 65535", "", trv::P_HCPORTOFFSET, 65535},
        {"set debugscope 3", "value 3 out of bounds", trv::P_DEBUGSCOPE, 0},
        {"set sessionmax 65535", "value 65535 out of bounds", trv::P_SESSIONMAX, 33554432},
        {"set sessionmax 65536", "", trv::P_SESSIONMAX, 65536},
        {"set sessionmax 134217729", "value 134217729 out of bounds", trv::P_SESSIONMAX, 65536},
        {"set sessionmax 134217728", "", trv::P_SESSIONMAX, 134217728},
        {"set hashseed 2147483647", "", trv::P_HASHSEED, 2147483647},
        {"set hashseed 2147483648", "value 2147483648 out of bounds", trv::P_HASHSEED, 2147483647},
        {"set hashseed d", "", trv::P_HASHSEED, 0},
        {"set workers 0", "value 0 out of bounds", trv::P_WORKERS, 1},
        {"set workers 64", "", trv::P_WORKERS, 64},
        {"set workers 65", "value 65 out of bounds", trv::P_WORKERS, 64},
        {"set workers 2", "", trv::P_WORKERS, 2},
        {"set workers d", "", trv::P_WORKERS, 1},
        {"set x", "argument error", trv::P_DEBUGSCOPE, 0},
    };
    // One daemon serves every case, so each expected value depends on the cases above it.
    Daemon d;
    for (const auto &c : cases) {
        std::string out = d.out(c.line);
        // A rejection prints two spaces, "ERROR: ", the message and a newline; an accepted line
        // prints nothing.
        std::string want = *c.error ? std::string("  ERROR: ") + c.error + "\n" : "";
        EXPECT_EQ(out, want) << c.line;
        EXPECT_EQ(d.t().params.get(c.id), c.want) << c.line;
    }
}

TEST(Params, ShowListsAllRowsInOrder) {
    Daemon d;
    // Changes one value so that its row shows a current value that differs from the default.
    d.run("set natdlimit 99");
    std::string s = d.out("show parameters");
    // 122 characters: two header lines of 60 columns plus a newline each.
    EXPECT_EQ(s.substr(0, 122), "            name        min        max    default    current\n"
                                "  -------------- ---------- ---------- ---------- ----------\n");
    EXPECT_NE(s.find("\n      sendprobes          0          1          0          0\n"
                     "    dumprotation          1    1048576       1024       1024\n"),
              std::string::npos);
    EXPECT_NE(s.find("       natdlimit         10        100         10         99\n"),
              std::string::npos);
    // Two header lines plus exactly one line per parameter.
    EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 2 + trv::PARAM_COUNT);
    // The last 244 characters are four rows of 61 characters each, so these four parameters end
    // the table in this order.
    EXPECT_EQ(s.substr(s.size() - 244),
              "      debugscope          0          2          0          0\n"
              "      sessionmax      65536  134217728   33554432   33554432\n"
              "        hashseed          0 2147483647          0          0\n"
              "         workers          1         64          1          1\n");
}

} // namespace
