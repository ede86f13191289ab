/*
 * Unit tests for the core pieces: half-even rounding, the per-second processor load sampler and
 * its 180-slot history, the six-byte reply to a query, the query log page, the ini settings parser
 * and the /proc/stat reader. Most tests run a table of cases and build a fresh object for each
 * case, so no state carries from one case to the next. Each expectation streams the input or a
 * reason, so a failure names its case. Processor times are in 100-ns units throughout, as the
 * tests' arithmetic shows.
 */
#include "vantorel/core/load.hpp"
#include "vantorel/core/querylog.hpp"
#include "vantorel/core/reply.hpp"
#include "vantorel/core/rounding.hpp"
#include "vantorel/core/settings.hpp"
#include "vantorel/posix/platform.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <vector>

namespace vantorel {
namespace {

using Bytes = std::vector<uint8_t>;

// Ties go to the even integer on both sides of zero (-1.5 gives -2, 2.5 gives 2), while values
// just off a tie, such as 1.4999 and 1.5001, round to the nearest integer.
TEST(Rounding, HalvesGoToTheEvenNeighbour) {
    const struct {
        double x, want;
    } cases[] = {{0.5, 0},    {1.5, 2},  {2.5, 2},   {3.5, 4},     {1.4999, 1},
                 {1.5001, 2}, {-0.5, 0}, {-1.5, -2}, {100.5, 100}, {7, 7}};
    for (const auto &c : cases) EXPECT_EQ(round_half_even(c.x), c.want) << c.x;
}

// Busy time in 100-ns units: 100000 of them are one percent of a second.
ProcessorTimes busy_for(int64_t busy, int64_t idle = 0) {
    // The fields are in the order idle, kernel, user, as the load tests read them. The kernel
    // figure includes idle, so busy+idle in kernel and nothing in user yields exactly `busy` of
    // busy time.
    return {idle, busy + idle, 0};
}

// The percentage is the busy delta over one second of 10000000 units, rounded half to even and
// held within 1..100. For example, 5000000 gives 50.
TEST(Load, EachSecondsSampleIsItsBusyPercentageBetween1And100) {
    const struct {
        int64_t delta; // busy time added since the previous sample
        int want;
        const char *why;
    } cases[] = {
        {0, 1, "an idle processor reports 1, never 0 (\"down\")"},
        {5000000, 50, "half busy"},
        {10000000, 100, "fully busy"},
        {250000, 2, "2.5 rounds to the even 2"},
        {350000, 4, "3.5 rounds to the even 4"},
        {49999, 1, "0.49999 rounds to 0, which counts as 1"},
        {10040000, 100, "a late timer's 100.4 is still a fully busy processor"},
        {15000000, 100, "a stalled timer's 150 too"},
        {-300000, 1, "a counter that went back"},
    };
    for (const auto &c : cases) {
        CpuSampler sampler;
        // A large base shows that only the difference between two samples matters.
        const int64_t base = 987654321000;
        EXPECT_EQ(sampler.sample(busy_for(base)), 1) << "the first sample has no second behind it";
        EXPECT_EQ(sampler.sample(busy_for(base + c.delta)), c.want) << c.why;
    }
}

TEST(Load, BusyTimeIsKernelPlusUserLessIdle) {
    CpuSampler sampler;
    // The baseline is 0.1 s idle, 0.3 s kernel (idle included) and 0.2 s user.
    sampler.sample({1000000, 3000000, 2000000});
    // 0.7 s idle, 0.2 s in the kernel besides, 0.1 s in user mode: 30 %
    EXPECT_EQ(sampler.sample({8000000, 3000000 + 7000000 + 2000000, 2000000 + 1000000}), 30);
}

// The average is taken over the samples pushed so far, not over all 180 slots: 550 over ten
// samples gives 55, and 103/4 = 25.75 gives 26.
TEST(Load, AverageCoversTheSamplesSoFarAndRoundsHalvesToEven) {
    const struct {
        std::vector<int> samples;
        int want;
    } cases[] = {
        {{1, 2}, 2},                                     // 1.5
        {{2, 3}, 2},                                     // 2.5
        {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 1},             // idle
        {{10, 20, 30, 40, 50, 60, 70, 80, 90, 100}, 55}, // ten samples, not 180
        {{100, 1, 1, 1}, 26},                            // 25.75
    };
    for (const auto &c : cases) {
        History history;
        int average = 0;
        for (int s : c.samples) average = history.push(s);
        EXPECT_EQ(average, c.want) << c.samples.size() << " samples";
        EXPECT_EQ(history.average(), c.want);
    }
}

TEST(Load, HistoryKeeps180SecondsOldestFirst) {
    History history;
    std::string fresh;
    // An unfilled history prints -1 in every one of its HISTORY_LEN slots.
    for (size_t i = 0; i < HISTORY_LEN; ++i) fresh += "-1\r\n";
    EXPECT_EQ(history.text("\r\n"), fresh);

    history.push(7);
    // One push drops the oldest line (the 4 bytes of "-1\r\n") and appends the new value at the
    // end.
    EXPECT_EQ(history.text("\r\n"), fresh.substr(4) + "7\r\n");

    for (int i = 0; i < 179; ++i) history.push(100);
    EXPECT_EQ(history.at(0), 7);
    // After 180 pushes the history is full, and the next push evicts the 7. That leaves 179
    // hundreds and a 1: 17901/180 = 99.45, which rounds to 99.
    EXPECT_EQ(history.push(1), 99) << "the 181st sample pushes out the first: (179*100+1)/180";
    EXPECT_EQ(history.at(0), 100);
    EXPECT_EQ(history.at(HISTORY_LEN - 1), 1);
    std::string text = history.text("\n");
    // The separator follows every value, the last one included.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 180);
    EXPECT_EQ(text.substr(text.size() - 6), "100\n1\n");
}

// A reply is six bytes: the query's first two, then the value as four big-endian bytes.
// query_target reads those two bytes big-endian and treats missing bytes as zero, so {0x01,0x2C}
// gives 300 and {0x7F} gives 0x7F00.
TEST(Reply, CopiesTheFirstTwoBytesAndCarriesTheValueBigEndian) {
    const struct {
        Bytes query;
        int value;
        Bytes want;
        uint16_t target;
    } cases[] = {
        {{0x00, 0x07}, 42, {0x00, 0x07, 0x00, 0x00, 0x00, 42}, 7},
        {{0x01, 0x2C, 9, 9, 9}, 100, {0x01, 0x2C, 0x00, 0x00, 0x00, 100}, 300},
        {{0xFF, 0xFF}, 0, {0xFF, 0xFF, 0, 0, 0, 0}, 65535},
        {{0x7F}, 1, {0x7F, 0x00, 0, 0, 0, 1}, 0x7F00}, // the missing byte reads as zero
        {{}, 1, {0, 0, 0, 0, 0, 1}, 0},
    };
    for (const auto &c : cases) {
        auto reply = build_reply(c.query.data(), c.query.size(), c.value);
        EXPECT_EQ(Bytes(reply.begin(), reply.end()), c.want) << c.query.size() << " bytes";
        EXPECT_EQ(query_target(c.query.data(), c.query.size()), c.target);
    }
}

const char *const RULE = "---------------------------------<br>";

TEST(QueryLog, EntryAndPageTextByteForByte) {
    EXPECT_EQ(query_entry("10.1.2.3", 30007, 7, 42, "16.12.2026 18:35:19"),
              "Packet from  10.1.2.3:30007<br>Target: 7 - Return Value: 42<br>"
              "16.12.2026 18:35:19<br>");
    QueryLog log;
    EXPECT_EQ(log.page(), "");
    log.push("first<br>");
    log.push("second<br>");
    // The page lists entries newest first, and the rule follows each one.
    EXPECT_EQ(log.page(), std::string("second<br>") + RULE + "first<br>" + RULE);
    // The rule is 33 dashes followed by the 4 bytes of "<br>".
    EXPECT_EQ(std::string(RULE).size(), 33u + 4u);
}

TEST(QueryLog, The101stQueryPushesOutTheOldest) {
    QueryLog log;
    // 101 pushes into a log of QUERY_LOG_LEN entries evict only q1, as the indices asserted below
    // show.
    for (int i = 1; i <= 101; ++i) log.push("q" + std::to_string(i) + "<br>");
    EXPECT_EQ(log.at(0), "q2<br>");
    EXPECT_EQ(log.at(QUERY_LOG_LEN - 1), "q101<br>");
    std::string want;
    for (int i = 101; i >= 2; --i) want += "q" + std::to_string(i) + "<br>" + RULE;
    EXPECT_EQ(log.page(), want);
}

// Defaults are 2000 and 8088. Section and key names match regardless of case. Blanks and double
// quotes around a value are dropped, and a leading BOM is skipped. Only the first Port inside
// [Settings] counts, and a line starting with ; is ignored. Both 0x and $ mark hexadecimal, so
// 0x1F90 is 8080.
TEST(Settings, IniKeysAndTheirDefaults) {
    const struct {
        const char *text;
        int port, http_port;
    } cases[] = {
        {"", 2000, 8088},
        {"[Settings]\r\nPort=3000\r\nhttpPort=9000\r\n", 3000, 9000},
        {"[Settings]\nhttpPort=9000\n", 2000, 9000}, // a missing key keeps its default
        {"[settings]\n  port = 3001 \nHTTPPORT=\"9001\"\n", 3001, 9001},     // case, blanks, quotes
        {"\xEF\xBB\xBF[Settings]\nPort=3002\n", 3002, 8088},                 // a BOM
        {"[Other]\nPort=1\n[Settings]\nPort=3003\nPort=3004\n", 3003, 8088}, // the first counts
        {"[Settings]\n;Port=1\nPort=0x1F90\nhttpPort=$1F91\n", 8080, 8081},  // hexadecimal
        {"[Settings]\nPort=20x0\nhttpPort=\n", 2000, 8088}, // not a number: the default
        {"Port=1\n[Settings]\n", 2000, 8088},               // outside the section
    };
    for (const auto &c : cases) {
        Settings s;
        std::string error;
        // Input whose value is not a number still parses successfully and keeps the default.
        EXPECT_TRUE(settings_parse(c.text, s, error)) << c.text << error;
        EXPECT_EQ(s.port, c.port) << c.text;
        EXPECT_EQ(s.http_port, c.http_port) << c.text;
    }
}

// A port outside 1..65535 makes parsing fail with a message naming the key and the value; the
// value is not reduced into range.
TEST(Settings, PortsOutsideTheRangeAreRefusedNotCut) {
    const struct {
        const char *text, *error;
    } cases[] = {
        {"[Settings]\nPort=70000\n", "invalid Port 70000 in trvagent.ini (1 to 65535)"},
        {"[Settings]\nPort=0\n", "invalid Port 0 in trvagent.ini (1 to 65535)"},
        {"[Settings]\nhttpPort=-80\n", "invalid httpPort -80 in trvagent.ini (1 to 65535)"},
    };
    for (const auto &c : cases) {
        Settings s;
        std::string error;
        EXPECT_FALSE(settings_parse(c.text, s, error)) << c.text;
        EXPECT_EQ(error, c.error);
    }
}

// Only the cpu0 line counts, not the summed cpu line or cpu1. Fields follow the /proc/stat order
// user, nice, system, idle, iowait, irq, softirq, steal.
TEST(ProcStat, FirstProcessorInWindowsUnits) {
    const char *stat = "cpu  900 90 900 9000 90 9 9 0 0 0\n"
                       "cpu0 100 20 30 400 50 6 7 8 0 0\n"
                       "cpu1 1 1 1 1 1 1 1 0 0 0\n";
    ProcessorTimes t;
    ASSERT_TRUE(parse_proc_stat(stat, 100, t));
    // one tick of 100 Hz is 100000 units of 100 ns
    EXPECT_EQ(t.user, (100 + 20) * 100000);
    // Idle is idle plus iowait, and user is user plus nice. Steal (the 8) is counted nowhere.
    EXPECT_EQ(t.idle, (400 + 50) * 100000);
    // Kernel time is system, irq and softirq plus idle, which is the figure CpuSampler subtracts
    // idle from.
    EXPECT_EQ(t.kernel, (30 + 6 + 7) * 100000 + t.idle);
    // Input without a cpu0 line, or with fewer than four numbers on it, fails to parse; a missing
    // final newline does not make it fail.
    EXPECT_FALSE(parse_proc_stat("cpu  1 2 3 4\n", 100, t));
    EXPECT_FALSE(parse_proc_stat("cpu0 1 2 3\n", 100, t));
    EXPECT_TRUE(parse_proc_stat("cpu0 1 2 3 4", 100, t));
}

} // namespace
} // namespace vantorel
