/*
 * Exercises the event log and its helpers. Lines from log_msg land in a ring that log_show prints
 * oldest first; with use_syslog set they also enter a bounded queue, which a writer thread started
 * by log_writer_start hands to a sink. When the queue is full it drops and counts ordinary lines,
 * keeps a reserve that only state changes can use, and reports each gap as a note line; log_flush
 * waits for the writer. log_limited passes one line per kind, source and uptime second and counts
 * the rest into the next line that passes, while uptime_seconds advances by at most one per call
 * and only on the thread that started it.
 */
#include "fixture.hpp"
#include "trv/common/clock.hpp"
#include "trv/common/eventlog.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using trv::test::Daemon;

namespace {

// Prints the ring into a string and splits it into lines without their newlines.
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
    // TZ is pinned to UTC so the rendered time does not depend on the host's zone.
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
    // The last 126 characters are the space after the level and 125 m's, so 75 of the 200 are cut.
    EXPECT_EQ(lines[0].substr(lines[0].size() - 126), " " + std::string(125, 'm'));
}

TEST(Uptime, CountsAskedSecondsAndIgnoresClockSteps) {
    Daemon d;
    auto &p = d.platform;
    // The first call starts the clock at 0.
    EXPECT_EQ(trv::uptime_seconds(d.t()), 0u);
    p.clock += 1;
    EXPECT_EQ(trv::uptime_seconds(d.t()), 1u);
    // With no clock change there is no count.
    EXPECT_EQ(trv::uptime_seconds(d.t()), 1u);
    p.clock -= 3600; // wall clock set back an hour
    // Each call that finds the clock moved adds exactly one, whichever way and however far: 1 → 2
    // after −3600, and 3 → 4 after +10.
    EXPECT_EQ(trv::uptime_seconds(d.t()), 2u);
    p.clock += 1;
    EXPECT_EQ(trv::uptime_seconds(d.t()), 3u);
    p.clock += 10; // ten seconds unobserved count once
    EXPECT_EQ(trv::uptime_seconds(d.t()), 4u);
    // show uptime reports the same counter.
    EXPECT_EQ(d.out("show uptime"), "  current uptime is 4 seconds\n");
}

} // namespace

namespace {

TEST(Uptime, OnlyTheThreadThatStartedTheClockAdvancesIt) {
    Daemon d;
    EXPECT_EQ(trv::uptime_seconds(d.t()), 0u);
    d.platform.clock += 1;
    unsigned seen = 99;
    // A thread other than the one that started the clock gets the current value, 0, without
    // advancing it although the clock moved; the starting thread then counts the second.
    std::thread other([&] { seen = trv::uptime_seconds(d.t()); });
    other.join();
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(trv::uptime_seconds(d.t()), 1u);
}

TEST(LogLimit, OncePerSecondPerKindAndSource) {
    using trv::LOGK_MAC_CROWD;
    using trv::LOGK_VIP_CONFLICT;
    struct Step {
        trv::LogKind kind;
        uint32_t source;
        unsigned now;
        bool pass;
        uint32_t suppressed; // reported when it passes
    };
    // log_source turns four address bytes into a source number; b is just another number.
    const uint32_t a = trv::log_source(reinterpret_cast<const uint8_t *>("\x0a\x00\x00\x01"), 4);
    const uint32_t b = a + 1;
    // At second 0 the first line for a passes and the next two are held. At second 1 the pass
    // reports those 2, the one held there is reported at second 7, and second 8 reports 0.
    const Step steps[] = {
        {LOGK_VIP_CONFLICT, a, 0, true, 0},  // the very first line, at second 0
        {LOGK_VIP_CONFLICT, a, 0, false, 0}, // held back
        {LOGK_VIP_CONFLICT, a, 0, false, 0},
        {LOGK_VIP_CONFLICT, b, 0, true, 0}, // another source has its own second
        {LOGK_MAC_CROWD, a, 0, true, 0},    // and so has another kind
        {LOGK_VIP_CONFLICT, a, 1, true, 2}, // next second: tells of the two
        {LOGK_VIP_CONFLICT, a, 1, false, 0},
        {LOGK_VIP_CONFLICT, a, 7, true, 1},
        {LOGK_VIP_CONFLICT, a, 8, true, 0}, // nothing held back in between
    };
    auto l = std::make_unique<trv::LOGLIMITS>();
    int i = 0;
    for (const Step &s : steps) {
        // Preset so that a pass which left it unset would show up.
        uint32_t suppressed = 12345;
        EXPECT_EQ(trv::log_limit_pass(*l, s.kind, s.source, s.now, suppressed), s.pass) << i;
        if (s.pass) {
            EXPECT_EQ(suppressed, s.suppressed) << i;
        }
        ++i;
    }
}

TEST(LogLimit, OutsidersShareSlotsOurOwnSourcesDoNot) {
    struct Case {
        trv::LogKind kind;
        uint32_t sources; // 1 to this many, all in one second
        int passed;
    };
    const Case cases[] = {
        {trv::LOGK_MAC_MOVE, 10000, trv::LOGLIMIT_SOURCES}, // forged MACs
        {trv::LOGK_MAC_MUTED, 10000, trv::LOGLIMIT_SOURCES},
        {trv::LOGK_VIP_CONFLICT, 1024, 1024}, // every own address
    };
    // For the two MAC kinds, 10000 sources in one second pass only LOGLIMIT_SOURCES times, so
    // sources beyond that share slots; VIP conflicts keep a slot per source, so all 1024 pass.
    for (const Case &c : cases) {
        auto l = std::make_unique<trv::LOGLIMITS>();
        int passed = 0;
        for (uint32_t source = 1; source <= c.sources; ++source) {
            uint32_t suppressed;
            passed += trv::log_limit_pass(*l, c.kind, source, 5, suppressed);
        }
        EXPECT_EQ(passed, c.passed) << c.kind;
    }
}

TEST(LogLimit, HeldBackLinesAreCountedInTheNextOne) {
    Daemon d;
    auto second = [&] {
        d.platform.clock += 1;
        trv::uptime_seconds(d.t());
    };
    // The first call starts the clock, and second() then moves to second 1.
    trv::uptime_seconds(d.t());
    second();
    // Five lines in one second: the first is shown and four are held.
    for (int i = 0; i < 5; ++i)
        trv::log_limited(d.t(), trv::LOGK_VIP_CONFLICT, 7, 4, "conflict %d", i);
    second();
    trv::log_limited(d.t(), trv::LOGK_VIP_CONFLICT, 7, 4, "conflict %d", 5);
    auto lines = shown(d);
    ASSERT_EQ(lines.size(), 2u);
    // substr(22) skips two spaces, the 19-character time and a space, leaving the level and the
    // text.
    EXPECT_EQ(lines[0].substr(22), "4 conflict 0");
    EXPECT_EQ(lines[1].substr(22), "4 conflict 5 (4 similar messages suppressed)");
}

TEST(LogQueue, FullQueueDropsCountsAndReportsAtTheGap) {
    auto q = std::make_unique<trv::LOGQUEUE>();
    // Fills the queue to LOGQUEUE_LINES; the two extra lines fail and only raise dropped.
    for (int i = 0; i < trv::LOGQUEUE_LINES; ++i)
        ASSERT_TRUE(trv::logq_push(*q, 6, ("line " + std::to_string(i)).c_str()));
    EXPECT_FALSE(trv::logq_push(*q, 6, "lost 1"));
    EXPECT_FALSE(trv::logq_push(*q, 6, "lost 2"));
    EXPECT_EQ(q->dropped, 2u);

    trv::LOGQUEUELINE line;
    bool have;
    uint64_t lost, lost_state;
    // Each take yields one line in line and have, and in lost the count of lines missing just
    // before it.
    ASSERT_TRUE(trv::logq_take(*q, line, have, lost, lost_state));
    EXPECT_TRUE(have);
    EXPECT_EQ(lost, 0u);
    EXPECT_STREQ(line.text, "line 0");
    // Room again: a line queued now comes after the gap.
    ASSERT_TRUE(trv::logq_push(*q, 3, "after"));
    for (int i = 1; i < trv::LOGQUEUE_LINES; ++i) {
        ASSERT_TRUE(trv::logq_take(*q, line, have, lost, lost_state));
        EXPECT_EQ(lost, 0u) << i;
        EXPECT_EQ(std::string(line.text), "line " + std::to_string(i));
    }
    ASSERT_TRUE(trv::logq_take(*q, line, have, lost, lost_state));
    EXPECT_EQ(lost, 2u);
    EXPECT_TRUE(have);
    EXPECT_STREQ(line.text, "after");
    EXPECT_EQ(line.level, 3);
    // On an empty queue take returns false.
    EXPECT_FALSE(trv::logq_take(*q, line, have, lost, lost_state));
    EXPECT_EQ(q->dropped, 2u); // the total stays
}

// A system log that takes nothing until it is released.
struct StalledSink {
    // Static so the sink, a plain function without an object, can reach them; take blocks until
    // open is set.
    static inline std::mutex lock;
    static inline std::condition_variable cv;
    static inline bool open = false;
    static inline std::vector<std::string> got;
    static void take(int level, const char *text) {
        std::unique_lock<std::mutex> g(lock);
        cv.wait(g, [] { return open; });
        got.push_back(std::to_string(level) + " " + text);
        cv.notify_all();
    }
};

TEST(LogQueue, AStalledSystemLogNeverHoldsTheLoggerUp) {
    Daemon d;
    d.t().log.use_syslog = true;
    d.t().log.queue.sink = StalledSink::take;
    // Starts the writer thread that calls the sink.
    trv::log_writer_start(d.t());
    const int total = 1000;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < total; ++i) trv::log_msg(d.t(), 6, "line %d", i);
    // log_msg must not wait for the blocked sink: 1000 lines have to be logged well within 5
    // seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    // The ring has every line; `show log` tells what the system log missed.
    auto lines = shown(d);
    // 39 ring lines plus a final line with the dropped count.
    ASSERT_EQ(lines.size(), 40u);
    EXPECT_EQ(lines[38].substr(22), "6 line 999");
    unsigned long dropped = 0;
    ASSERT_EQ(sscanf(lines[39].c_str(), "  %lu log lines dropped: the system log did not take them",
                     &dropped),
              1)
        << lines[39];
    // The writer holds one line, the queue the next ones.
    EXPECT_GE(dropped, static_cast<unsigned long>(total - trv::LOGQUEUE_LINES - 1));
    EXPECT_LE(dropped, static_cast<unsigned long>(total - trv::LOGQUEUE_LINES));

    {
        std::lock_guard<std::mutex> g(StalledSink::lock);
        StalledSink::open = true;
        StalledSink::cv.notify_all();
    }
    // log_flush waits, bounded by 5000, for the writer to empty the queue.
    trv::log_flush(d.t(), 5000);
    std::lock_guard<std::mutex> g(StalledSink::lock);
    const auto &got = StalledSink::got;
    // Every line not dropped arrives, plus the note.
    ASSERT_EQ(got.size(), total - dropped + 1);
    // In order, with the note where the gap is: whether the writer took its
    // first line before the queue filled decides where that is.
    const std::string note =
        "4 " + std::to_string(dropped) + " log lines dropped: the system log did not take them";
    size_t at = 0;
    while (at < got.size() && got[at] != note) ++at;
    ASSERT_LT(at, got.size());
    for (size_t i = 0; i < at; ++i) EXPECT_EQ(got[i], "6 line " + std::to_string(i));
    int last = static_cast<int>(at) - 1;
    for (size_t i = at + 1; i < got.size(); ++i) {
        int n = -1;
        ASSERT_EQ(sscanf(got[i].c_str(), "6 line %d", &n), 1) << got[i];
        // After the note the numbers rise, and the first one skips at least one number: the
        // dropped lines.
        EXPECT_GT(n, i == at + 1 ? last + 1 : last) << got[i];
        last = n;
    }
}

// State changes have places no other line takes: other lines find the queue
// full at LOGQUEUE_LINES, state changes only once the reserve is full too.
TEST(LogQueue, StateChangesTakeTheReserveOtherLinesCannot) {
    auto q = std::make_unique<trv::LOGQUEUE>();
    for (int i = 0; i < trv::LOGQUEUE_LINES; ++i)
        ASSERT_TRUE(trv::logq_push(*q, 6, ("line " + std::to_string(i)).c_str()));
    // Ordinary lines fail once LOGQUEUE_LINES are queued.
    EXPECT_FALSE(trv::logq_push(*q, 4, "frame-triggered"));
    for (int i = 0; i < trv::LOGQUEUE_RESERVE; ++i)
        ASSERT_TRUE(trv::logq_push(*q, 5, ("state " + std::to_string(i)).c_str(), true)) << i;
    EXPECT_FALSE(trv::logq_push(*q, 5, "state lost", true));
    EXPECT_FALSE(trv::logq_push(*q, 6, "other lost"));
    // dropped counts all three failures; dropped_state counts only the state change among them.
    EXPECT_EQ(q->dropped, 3u);
    EXPECT_EQ(q->dropped_state, 1u);

    trv::LOGQUEUELINE line;
    bool have;
    uint64_t lost, lost_state, lost_total = 0, lost_state_total = 0;
    std::vector<std::string> got;
    // Rebuilds the order a reader sees, with a "note" before any line that follows a gap.
    while (trv::logq_take(*q, line, have, lost, lost_state)) {
        if (lost) got.push_back("note");
        lost_total += lost;
        lost_state_total += lost_state;
        if (have) got.push_back(line.text);
    }
    // The note sits at index LOGQUEUE_LINES, because the first drop came before any state line was
    // queued.
    ASSERT_EQ(got.size(), size_t(trv::LOGQUEUE_LINES + trv::LOGQUEUE_RESERVE + 1));
    EXPECT_EQ(got[trv::LOGQUEUE_LINES - 1], "line " + std::to_string(trv::LOGQUEUE_LINES - 1));
    EXPECT_EQ(got[trv::LOGQUEUE_LINES], "note"); // where the first line went missing
    EXPECT_EQ(got.back(), "state " + std::to_string(trv::LOGQUEUE_RESERVE - 1));
    EXPECT_EQ(lost_total, 3u);
    EXPECT_EQ(lost_state_total, 1u);

    char note[128];
    // logq_lost_note writes the note text; here it names the one lost state change.
    trv::logq_lost_note(note, sizeof note, 3, 1);
    EXPECT_STREQ(note,
                 "3 log lines dropped, 1 of them state changes: the system log did not take them");
}

// A stalled system log and a flood of frame-triggered and other lines: every
// state change of a burst in which all targets, the gateway and VRRP change
// still reaches the system log, in order, and the log itself says how many
// other lines it lost.
TEST(LogQueue, AFloodLeavesRoomForEveryStateChange) {
    {
        // The sink's statics outlive the previous test, so they are reset here.
        std::lock_guard<std::mutex> g(StalledSink::lock);
        StalledSink::open = false;
        StalledSink::got.clear();
    }
    Daemon d;
    d.t().log.use_syslog = true;
    d.t().log.queue.sink = StalledSink::take;
    trv::log_writer_start(d.t());
    trv::uptime_seconds(d.t());
    const int others = 1000, targets = 1024;
    for (int i = 0; i < others; ++i) trv::log_msg(d.t(), 6, "line %d", i);
    // Each address is its own source, so all 1024 conflict lines pass the limit and compete for
    // the queue as ordinary lines.
    for (uint32_t a = 1; a <= 1024; ++a)
        trv::log_limited(d.t(), trv::LOGK_VIP_CONFLICT, a, 4, "conflict %u", a);
    // 1024 + 2 state lines must all fit, whatever the flood did.
    for (int n = 1; n <= targets; ++n) trv::log_state(d.t(), 5, "target %d down (arp:down)", n);
    trv::log_state(d.t(), 5, "gateway down");
    trv::log_state(d.t(), 5, "this VRRP node is now MASTER");
    uint64_t dropped = d.t().log.queue.dropped;
    // At least others + 1024 − LOGQUEUE_LINES − 1 ordinary lines are lost, and no state change is.
    EXPECT_GE(dropped, uint64_t(others + 1024 - trv::LOGQUEUE_LINES - 1));
    EXPECT_EQ(d.t().log.queue.dropped_state, 0u);
    std::string note =
        std::to_string(dropped) + " log lines dropped: the system log did not take them";
    // The ring ends with the note.
    EXPECT_EQ(shown(d).back(), "  " + note);

    {
        std::lock_guard<std::mutex> g(StalledSink::lock);
        StalledSink::open = true;
        StalledSink::cv.notify_all();
    }
    trv::log_flush(d.t(), 5000);
    std::lock_guard<std::mutex> g(StalledSink::lock);
    std::vector<std::string> states;
    bool noted = false;
    for (const std::string &l : StalledSink::got) {
        // The level 5 lines are the state changes; the note comes at level 4.
        if (l.rfind("5 ", 0) == 0) states.push_back(l.substr(2));
        noted = noted || l == "4 " + note;
    }
    EXPECT_TRUE(noted);
    // Every state change arrives, in the order it was logged.
    ASSERT_EQ(states.size(), size_t(targets + 2));
    for (int n = 1; n <= targets; ++n)
        EXPECT_EQ(states[n - 1], "target " + std::to_string(n) + " down (arp:down)");
    EXPECT_EQ(states[targets], "gateway down");
    EXPECT_EQ(states[targets + 1], "this VRRP node is now MASTER");
}

} // namespace
