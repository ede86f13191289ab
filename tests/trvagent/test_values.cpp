/*
 * Tests the agent's value sources. read_decimal reads a number from text. LoadSource takes a load
 * average from a supplied reader function. CommandSource runs a shell command and reads the first
 * line of its output. A load value is the average times 100, truncated, kept between 1 and
 * INT32_MAX, so that load never reports 0, which reads as "down".
 */
#include "capture.hpp"
#include "trvagent/values.hpp"

#include <climits>
#include <cmath>
#include <gtest/gtest.h>
#include <unistd.h>

namespace trvagent {
namespace {

TEST(Values, DecimalReadsLeadingDigitsAndSaturates) {
    const struct {
        const char *text;
        int32_t want;
    } cases[] = {
        {"  42abc", 42},
        {"abc", 0},
        {"", 0},
        {"-5", -5},
        {"+7\n", 7},
        {" \t12 34", 12},
        {"- 5", 0},
        {"2147483647", INT32_MAX},
        {"-2147483648", INT32_MIN},
        // Past 32 bits a wrapped figure could land on 0 ("down") or turn negative.
        {"4294967296", INT32_MAX},
        {"99999999999999999999999", INT32_MAX},
        {"-99999999999999999999999x", INT32_MIN},
    };
    // Leading blanks and a sign are skipped, and reading stops at the first non-digit.
    // Out-of-range figures stick at INT32_MAX or INT32_MIN.
    for (const auto &c : cases) EXPECT_EQ(read_decimal(c.text), c.want) << '"' << c.text << '"';
}

// 1.237 × 100 = 123.7 truncates to 123, and 0.004 × 100 = 0.4 would truncate to 0 but reports 1. A
// negative, zero, NaN or undelivered sample also ends at 1.
TEST(Values, LoadModeScalesTruncatesAndNeverReportsDown) {
    const struct {
        double samples[3];
        int delivered; // what the system gave back
        int index;
        int32_t want;
    } cases[] = {
        {{0.004, 0, 0}, 3, 0, 1},                                 // 0.4 would truncate to "down"
        {{2.999, 0, 0}, 3, 0, 299},                               // truncated, not rounded
        {{1.237, 0, 0}, 3, 0, 123},     {{0.29, 0, 0}, 3, 0, 29}, // 0.29 is stored as 0.2899999...
        {{0.57, 0, 0}, 3, 0, 57},       {{0, 0, 0}, 3, 0, 1},     {{-0.5, 0, 0}, 3, 0, 1},
        {{NAN, 0, 0}, 3, 0, 1},         {{5, 6, 7}, 3, 1, 600},   {{5, 6, 7}, 3, 2, 700},
        {{5, 6, 7}, 2, 0, 1},           // not all three delivered: all count as 0
        {{5, 6, 7}, -1, 0, 1},          // unreadable
        {{3e8, 0, 0}, 3, 0, INT32_MAX}, // beyond 32 bits it stays at the top
    };
    for (const auto &c : cases) {
        // The lambda fills up to three samples and returns how many the source takes as delivered.
        // Anything other than 3 makes every average count as 0.
        LoadSource source(c.index, nullptr, [&c](double *out, int n) {
            for (int i = 0; i < n && i < 3; ++i) out[i] = c.samples[i];
            return c.delivered;
        });
        int32_t value = -1;
        // Even an unreadable load returns status 0.
        EXPECT_EQ(source.value(value), 0);
        EXPECT_EQ(value, c.want) << c.samples[c.index] << " index " << c.index << " delivered "
                                 << c.delivered;
    }
}

TEST(Values, LoadModeDebugNamesTheSelectedAverageOnly) {
    test::Capture debug;
    LoadSource source(2, debug.file(), [](double *out, int) {
        // Index 2 picks the 15-minute figure, 0.25, which gives 25. The debug line names only that
        // one average.
        out[0] = 1, out[1] = 2, out[2] = 0.25;
        return 3;
    });
    int32_t value = 0;
    ASSERT_EQ(source.value(value), 0);
    EXPECT_EQ(value, 25);
    EXPECT_EQ(debug.text(), "15-minute system-load: 0.250000\n");
}

TEST(Values, CommandModeReadsTheFirstLine) {
    const struct {
        const char *command;
        int status;
        int32_t value;
        const char *err;
    } cases[] = {
        {"printf '  42abc\\nmore\\n'", 0, 42, ""},
        {"echo abc", 0, 0, ""},
        {"echo -5", 0, -5, ""},
        {"printf 17", 0, 17, ""},            // no newline at the end
        {"echo 0", 0, 0, ""},                // reported as it is: "down"
        {"printf '%062d78\\n' 0", 0, 7, ""}, // only 63 characters are read
        {"exit 3", 71, 0, "error fgets()\n"},
        {"echo 9 >&2", 71, 0, "error fgets()\n"}, // standard error is not read
        {"/nonexistent/command 2>/dev/null", 71, 0, "error fgets()\n"},
        {"yes 8", 0, 8, ""}, // endless output does not hang
    };
    for (const auto &c : cases) {
        test::Capture err;
        CommandSource source(c.command, nullptr, err.file());
        int32_t value = 0;
        // A command that puts no line on standard output gives 71 and "error fgets()". Its exit
        // status and its standard error play no part.
        EXPECT_EQ(source.value(value), c.status) << c.command;
        // The value is only checked when the read succeeded.
        if (c.status == 0) {
            EXPECT_EQ(value, c.value) << c.command;
        }
        EXPECT_EQ(err.text(), c.err) << c.command;
    }
}

TEST(Values, CommandModeRunsTheCommandForEveryQuery) {
    char dir[] = "/tmp/trvagent-count-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/n";
    test::Capture debug, err;
    // Each run appends a line to the file and then counts the lines, so getting 1 and then 2
    // proves the command runs for each query and is never cached.
    std::string command = "echo x >> " + file + "; wc -l < " + file;
    CommandSource source(command, debug.file(), err.file());
    int32_t first = 0, second = 0;
    ASSERT_EQ(source.value(first), 0);
    ASSERT_EQ(source.value(second), 0);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
    std::string line = "executing script or command [" + command + "]\n";
    // Each run writes its own debug line.
    EXPECT_EQ(debug.text(), line + line);
    unlink(file.c_str());
    rmdir(dir);
}

} // namespace
} // namespace trvagent
