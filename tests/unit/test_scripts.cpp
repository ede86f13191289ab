/*
 * Tests the health side's child commands against a test daemon whose clock moves only through
 * tick_clock: target scripts, alerts and detached notification commands. The commands are real
 * shell processes. settle plays the main loop: it polls the descriptors children_watch lists,
 * hands ready ones to children_serve, and calls children_tick when there are none, until no child
 * is running. Runs are driven either directly, through script_schedule and alert_step, or by
 * health_tick after target_checks_start. Results are read back from the per-target checks state,
 * from files the commands write and from the daemon's log. Local-address detection is checked on
 * the host and on a hand-built ifaddrs list.
 */
#include "fixture.hpp"
#include "trv/common/clock.hpp"
#include "trv/common/eventlog.hpp"
#include "trv/engine/targets.hpp"
#include "trv/health/alerts.hpp"
#include "trv/health/children.hpp"
#include "trv/health/health_state.hpp"
#include "trv/health/localaddr.hpp"
#include "trv/health/scripts.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using trv::test::Daemon;

namespace {

// Reads the whole file in one go; callers compare its text against what a command should have
// written.
std::string file_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string log_text(Daemon &d) {
    trv::StrOut o;
    trv::log_show(d.t(), o);
    return o.text;
}

void tick_clock(Daemon &d) {
    // The fake clock moves by one second, and the daemon takes that second into its uptime only
    // when uptime_seconds runs.
    d.platform.clock += 1;
    trv::uptime_seconds(d.t());
}

// Serves the running children as the main loop does, until none is left
// (at most five seconds).
void settle(Daemon &d) {
    trv::HealthState &h = d.t();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The five-second limit keeps a stuck child from hanging the test; the assertion after the
    // loop then reports it.
    while (h.children.running > 0 && std::chrono::steady_clock::now() < until) {
        std::vector<pollfd> fds;
        trv::children_watch(h, fds);
        if (fds.empty()) {
            // Children without a descriptor to watch are asked once a second.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            trv::children_tick(h);
            continue;
        }
        // The 100 ms poll lets the loop recheck running and the deadline even when no descriptor
        // becomes ready.
        if (poll(fds.data(), fds.size(), 100) > 0) trv::children_serve(h, fds.data(), fds.size());
    }
    ASSERT_EQ(h.children.running, 0);
}

// Target 3 at 10.0.0.3 port 80, enabled, with its clock at 5 seconds.
trv::TARGET &target3(Daemon &d) {
    trv::TARGET &tg = d.t().cfg.targets[3];
    tg.ipaddr = {{10, 0, 0, 3}};
    tg.port = htons(80);
    tg.enabled = 1;
    // Six ticks bring uptime to 5, the current second in the tests that follow; for example, a
    // success records last_ok as 5.
    for (int i = 0; i <= 5; ++i) tick_clock(d);
    return tg;
}

// Runs target 3's script now, as the tick would once it is due, to its end.
void run_script(Daemon &d) {
    // Making the script due at the current second lets script_schedule start it at once.
    d.t().checks[3].script.next_due = trv::uptime_peek(d.t());
    trv::script_schedule(d.t(), 3);
    settle(d);
}

TEST(Script, SubstituteReplacesFirstOccurrenceWithinTheLimit) {
    struct Case {
        std::string text;
        const char *placeholder;
        std::string value;
        std::string expected;
    };
    // A 150-character script: 150 - 8 + 17 = 159 fits, 150 - 8 + 18 = 160 does not.
    const std::string head(142, 'a'), v17(17, 'v'), v18(18, 'v');
    // Only the first occurrence is replaced, an empty value removes the placeholder, and a value
    // that would pass the limit leaves the text as it was rather than cutting it.
    const Case cases[] = {
        {"check $ipaddr$ $ipaddr$", "$ipaddr$", "10.0.0.3", "check 10.0.0.3 $ipaddr$"},
        {"no placeholder", "$port$", "80", "no placeholder"},
        {"$port$", "$port$", "", ""},
        {head + "$ipaddr$", "$ipaddr$", v17, head + v17},
        {head + "$ipaddr$", "$ipaddr$", v18, head + "$ipaddr$"},
    };
    for (const Case &c : cases) {
        char buf[trv::SCRIPT_SIZE] = {};
        // The substitution works in place, in a buffer of SCRIPT_SIZE bytes.
        snprintf(buf, sizeof buf, "%s", c.text.c_str());
        trv::script_substitute(buf, c.placeholder, c.value.c_str());
        EXPECT_EQ(std::string(buf), c.expected) << c.text;
    }
}

TEST(Script, PlaceholdersOfATarget) {
    Daemon d;
    trv::TARGET &tg = target3(d);
    char buf[trv::SCRIPT_SIZE] = "probe $ipaddr$:$port$ #$target$ [$status$] $port$";
    // Each placeholder is replaced once, so the second $port$ stays; the port, given in network
    // order, comes out as 80.
    trv::script_placeholders(buf, 3, tg.ipaddr, tg.port, "arp:up,ping:down");
    EXPECT_STREQ(buf, "probe 10.0.0.3:80 #3 [arp:up,ping:down] $port$");

    tg.port = 0;
    char unset[trv::SCRIPT_SIZE] = "$port$";
    trv::script_placeholders(unset, 3, tg.ipaddr, tg.port, "");
    // An unset port is still substituted, as 0.
    EXPECT_STREQ(unset, "0");
}

TEST(Script, StepRecordsTheOutcome) {
    struct Case {
        const char *script;
        bool ok;
    };
    // A successful run sets last_ok to the current second, 5; a nonzero exit or death by a signal
    // sets it to 0.
    const Case cases[] = {
        {"test $ipaddr$ = 10.0.0.3 && test $port$ = 80 && test $target$ = 3", true},
        {"test '$status$' = arp:down,script:up", true}, // the success at 2 is young
        {"exit 1", false},
        {"kill -9 $$", false},
    };
    for (const Case &c : cases) {
        Daemon d;
        trv::TARGET &tg = target3(d);
        snprintf(tg.script, sizeof tg.script, "%s", c.script);
        // The run ends at second 5, so with interval 7 next_due becomes 5 + 7 = 12 whatever the
        // outcome.
        tg.script_interval = 7;
        tg.script_timeout = 10;
        d.t().checks[3].script.last_ok = 2;
        run_script(d);
        EXPECT_EQ(d.t().checks[3].script.last_ok, c.ok ? 5 : 0) << c.script;
        EXPECT_EQ(d.t().checks[3].script.next_due, 12u) << c.script; // its interval after the end
    }
}

TEST(Script, StepIdlesWithoutWork) {
    struct Case {
        int enabled;
        const char *script;
        int interval;
    };
    // Disabled target, empty script, zero interval: each case must start no child, leave last_ok
    // at 4 and move next_due one second past now, to 6.
    const Case cases[] = {{0, "exit 1", 5}, {1, "", 5}, {1, "exit 1", 0}};
    for (const Case &c : cases) {
        Daemon d;
        trv::TARGET &tg = target3(d);
        tg.enabled = c.enabled;
        snprintf(tg.script, sizeof tg.script, "%s", c.script);
        tg.script_interval = c.interval;
        d.t().checks[3].script.last_ok = 4;
        d.t().checks[3].script.next_due = 5;
        trv::script_schedule(d.t(), 3);
        EXPECT_EQ(d.t().children.running, 0);
        EXPECT_EQ(d.t().checks[3].script.next_due, 6u); // looked at again a second later
        EXPECT_EQ(d.t().checks[3].script.last_ok, 4);
    }
}

TEST(Script, DebugMessages) {
    Daemon d;
    trv::TARGET &tg = target3(d);
    // Debug scope 1 makes the script step log the trace lines searched for below.
    d.t().params.rows[trv::P_DEBUGSCOPE].current = 1;
    tg.script_interval = 5;
    tg.script_timeout = 10;
    snprintf(tg.script, sizeof tg.script, "exit 2");
    run_script(d);
    snprintf(tg.script, sizeof tg.script, "exit 0");
    run_script(d);
    std::string log = log_text(d);
    size_t at = 0;
    for (const char *line :
         {"7 script target 3 returned 512", "7 WIFEXITED is TRUE for target 3",
          "7 setting lastok of target 3 to 0", "7 script target 3 returned 0",
          "7 WIFEXITED is TRUE for target 3", "7 setting lastok of target 3 to 5"}) {
        // 512 is 2 << 8, the raw wait status for exit code 2. Each search starts where the last
        // match was found, so the six lines must appear in this order.
        at = log.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << "\n" << log;
    }
}

TEST(Script, RunDetachedRunsTheCommandLiterally) {
    Daemon d;
    std::string out = d.dir() + "/detached";
    // The single quotes keep the shell from expanding $status$, so the file shows whether
    // script_run_detached substituted anything.
    std::string cmd = "echo '$status$' > " + out;
    trv::script_run_detached(d.t(), cmd.c_str());
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Waits on the file itself, for up to five seconds, because the command writes it from another
    // process.
    while (file_text(out) != "$status$\n" && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(file_text(out), "$status$\n");
}

TEST(Alert, PendingCommandsRunWithTheirCapturedStatus) {
    Daemon d;
    trv::TARGET &tg = target3(d);
    std::string out = d.dir() + "/alerts";
    snprintf(tg.alert, sizeof tg.alert, "echo down $target$ $status$ >> %s", out.c_str());
    snprintf(tg.upalert, sizeof tg.upalert, "echo up $ipaddr$ $status$ >> %s", out.c_str());
    // $status$ receives these captured statuses, not anything derived from the target's current
    // checks.
    snprintf(d.t().checks[3].alert_status, sizeof d.t().checks[3].alert_status, "arp:up,ping:down");
    snprintf(d.t().checks[3].upalert_status, sizeof d.t().checks[3].upalert_status,
             "arp:up,ping:up");
    d.t().checks[3].alert_pending = 1;
    d.t().checks[3].upalert_pending = 1;
    trv::alert_step(d.t(), 3);
    settle(d); // the upalert starts when the alert has ended
    // The order of the two lines shows the alert ran before the upalert.
    EXPECT_EQ(file_text(out), "down 3 arp:up,ping:down\nup 10.0.0.3 arp:up,ping:up\n");
    EXPECT_EQ(d.t().checks[3].alert_pending, 0);
    EXPECT_EQ(d.t().checks[3].upalert_pending, 0);

    trv::alert_step(d.t(), 3); // nothing pending: nothing runs
    EXPECT_EQ(d.t().children.running, 0);
    EXPECT_EQ(file_text(out), "down 3 arp:up,ping:down\nup 10.0.0.3 arp:up,ping:up\n");
}

TEST(Alert, PendingFlagWaitsForItsCommand) {
    Daemon d;
    trv::TARGET &tg = target3(d);
    std::string out = d.dir() + "/alert";
    snprintf(d.t().checks[3].alert_status, sizeof d.t().checks[3].alert_status, "disabled");
    d.t().checks[3].alert_pending = 1;
    trv::alert_step(d.t(), 3);
    // Without an alert command the pending flag stays set, so the alert still runs once a command
    // is configured.
    EXPECT_EQ(d.t().checks[3].alert_pending, 1);

    snprintf(tg.alert, sizeof tg.alert, "echo $status$ > %s", out.c_str());
    trv::alert_step(d.t(), 3);
    settle(d);
    EXPECT_EQ(d.t().checks[3].alert_pending, 0);
    EXPECT_EQ(file_text(out), "disabled\n");
}

// When target 3's script starts, as the tick sees it second by second from
// its first enable at second 5: once a second, with a script that ends at
// once, or one that lasts `runs` seconds (it ends when the test says so).
TEST(Scheduler, ScriptDueTimes) {
    struct Case {
        const char *what;
        int interval, timeout;
        int runs; // seconds a run lasts
        std::vector<unsigned> starts;
    };
    // With runs 3 and interval 5, the first run starts at 6 and ends at 9, so the next starts at 9
    // + 5 = 14. With runs 7 and interval 2, the first run ends at 13, so the next starts at 15.
    const Case cases[] = {
        {"a second after the enable, then every interval", 5, 10, 0, {6, 11, 16, 21}},
        {"interval 1", 1, 3, 0, {6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}},
        {"the run time adds to the interval", 5, 20, 3, {6, 14}},
        {"a run longer than its interval", 2, 20, 7, {6, 15}},
    };
    for (const Case &c : cases) {
        Daemon d;
        trv::TARGET &tg = target3(d);
        std::string gate = d.dir() + "/gate";
        // The script waits until the gate file exists and then removes it, so the test decides the
        // second at which each run ends.
        snprintf(tg.script, sizeof tg.script, "while [ ! -e %s ]; do sleep 0.01; done; rm %s",
                 gate.c_str(), gate.c_str());
        tg.script_interval = c.interval;
        tg.script_timeout = c.timeout;
        trv::target_checks_start(d.t(), 3);
        std::vector<unsigned> starts;
        unsigned ends_at = 0;
        for (unsigned s = 6; s <= 21; ++s) {
            tick_clock(d);
            ASSERT_EQ(trv::uptime_peek(d.t()), s);
            // The run is ended and its child served before health_tick, so the tick sees the
            // script finished in this second.
            if (ends_at == s) {
                std::ofstream(gate).put('x');
                settle(d);
            }
            trv::health_tick(d.t());
            // A child running at or after the end of the last run marks a new start; ends_at <= s
            // keeps a run that is still going from being counted twice.
            if (d.t().children.running > 0 && ends_at <= s) {
                starts.push_back(s);
                ends_at = s + static_cast<unsigned>(c.runs);
                if (c.runs == 0) {
                    std::ofstream(gate).put('x');
                    settle(d);
                }
            }
        }
        EXPECT_EQ(starts, c.starts) << c.what;
        // At least one run succeeded, so last_ok holds an end time.
        EXPECT_NE(d.t().checks[3].script.last_ok, 0) << c.what;
    }
}

TEST(Children, ScriptPastItsTimeOutIsKilledAndFails) {
    Daemon d;
    trv::TARGET &tg = target3(d);
    snprintf(tg.script, sizeof tg.script, "sleep 30");
    tg.script_interval = 5;
    tg.script_timeout = 3;
    d.t().checks[3].script.last_ok = 4;
    trv::target_checks_start(d.t(), 3);
    auto began = std::chrono::steady_clock::now();
    for (int s = 0; s < 4; ++s) { // started at 6, killed at 9
        tick_clock(d);
        trv::health_tick(d.t());
    }
    settle(d);
    // Finishing within five seconds shows the 30-second sleep was killed, not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    EXPECT_EQ(d.t().checks[3].script.last_ok, 0);
    // Killed at 9 with interval 5, the next run is due at 9 + 5 = 14; last_ok 0 counts the kill as
    // a failure.
    EXPECT_EQ(d.t().checks[3].script.next_due, 14u);
    std::string log = log_text(d);
    EXPECT_NE(log.find(" 4 script of target 3 killed: running longer than 3 seconds"),
              std::string::npos)
        << log;
}

TEST(Children, FloodingChildIsKilledOnce) {
    Daemon d;
    d.t().children.sink = -1; // the test's own output stays readable
    tick_clock(d);
    trv::script_run_detached(d.t(), "while :; do echo xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx; done");
    settle(d); // it would never end by itself
    std::string log = log_text(d);
    const std::string line = " 4 notification script killed: more than 65536 bytes of output";
    size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    // A second search, starting just after the first match, must find nothing: the kill is logged
    // exactly once.
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << log;
}

// A grandchild that keeps the output pipe open does not keep the script
// running: its end is the shell's.
TEST(Children, EndIsTheChildsNotItsPipes) {
    Daemon d;
    trv::TARGET &tg = target3(d);
    // The background sleep inherits the output pipe and holds it open for three seconds after the
    // shell exits.
    snprintf(tg.script, sizeof tg.script, "sleep 3 & exit 0");
    tg.script_interval = 5;
    tg.script_timeout = 10;
    auto began = std::chrono::steady_clock::now();
    run_script(d);
    // Finishing within two seconds shows the end was taken from the shell's exit, not from the
    // pipe closing.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
    EXPECT_EQ(d.t().checks[3].script.last_ok, 5);
}

// Scripts and alerts add no thread, however many targets run them: the
// daemon with 100 targets that each run a script every five seconds and an
// alert has as many threads as one whose targets run neither.
TEST(Children, ThreadsDoNotGrowWithScriptsAndAlerts) {
    auto threads = [](bool commands) {
        Daemon d;
        tick_clock(d);
        for (int n = 1; n <= 100; ++n) {
            trv::TARGET &tg = d.t().cfg.targets[n];
            tg.enabled = 1;
            if (commands) {
                snprintf(tg.script, sizeof tg.script, "exit 0");
                tg.script_interval = 5;
                tg.script_timeout = 10;
                snprintf(tg.alert, sizeof tg.alert, "true");
                d.t().checks[n].alert_pending = 1;
            }
            trv::target_checks_start(d.t(), n);
        }
        for (int s = 0; s < 12; ++s) {
            tick_clock(d);
            trv::health_tick(d.t());
            settle(d);
        }
        for (int n = 1; commands && n <= 100; ++n) {
            EXPECT_NE(d.t().checks[n].script.last_ok, 0) << n;
            EXPECT_EQ(d.t().checks[n].alert_pending, 0) << n;
        }
        // workers.live is read under the workers' lock.
        std::lock_guard<std::mutex> g(d.t().workers.lock);
        return d.t().workers.live;
    };
    // Both daemons are set up the same way, so equal counts mean the commands started no extra
    // worker.
    int with = threads(true);
    EXPECT_EQ(with, threads(false));
    EXPECT_LE(with, 8); // the daemon's own few: log writer, send, dump, SNMP
}

TEST(LocalAddr, HostAddresses) {
    // Loopback is reported as local.
    EXPECT_TRUE(trv::address_is_local(trv::IP4ADDR{{127, 0, 0, 1}}));
    EXPECT_FALSE(trv::address_is_local(trv::IP4ADDR{{192, 0, 2, 231}})); // documentation range
}

TEST(LocalAddr, SearchSkipsEntriesWithoutIPv4Address) {
    sockaddr_in v4a = {}, v4b = {};
    v4a.sin_family = v4b.sin_family = AF_INET;
    inet_pton(AF_INET, "10.0.0.1", &v4a.sin_addr);
    inet_pton(AF_INET, "10.0.0.12", &v4b.sin_addr);
    sockaddr_in6 v6 = {};
    v6.sin6_family = AF_INET6;
    // The four entries are chained by ifa_next; the last entry's next stays null from the zeroing,
    // which ends the list.
    ifaddrs e[4] = {};
    e[0].ifa_addr = nullptr; // an interface without address
    e[1].ifa_addr = reinterpret_cast<sockaddr *>(&v6);
    e[2].ifa_addr = reinterpret_cast<sockaddr *>(&v4a);
    e[3].ifa_addr = reinterpret_cast<sockaddr *>(&v4b);
    for (int i = 0; i < 3; ++i) e[i].ifa_next = &e[i + 1];

    struct Case {
        trv::IP4ADDR addr;
        bool local;
    };
    const Case cases[] = {
        {{{10, 0, 0, 1}}, true},
        {{{10, 0, 0, 12}}, true},
        {{{10, 0, 0, 2}}, false},
        {{{0, 0, 0, 0}}, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(trv::address_in_ifaddrs(e, c.addr), c.local) << int(c.addr.b[3]);
    }
}

} // namespace
