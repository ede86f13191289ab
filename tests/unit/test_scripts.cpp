#include "fixture.hpp"
#include "trv/common/clock.hpp"
#include "trv/common/eventlog.hpp"
#include "trv/engine/targets.hpp"
#include "trv/health/alerts.hpp"
#include "trv/health/localaddr.hpp"
#include "trv/health/scripts.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <thread>

using trv::test::Daemon;

namespace {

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

// Target 3 at 10.0.0.3 port 80, enabled and published, with its clock at 5
// seconds.
trv::TARGET &target3(Daemon &d) {
    trv::TARGET &tg = d.t().cfg.targets[3];
    tg.ipaddr = {{10, 0, 0, 3}};
    tg.port = htons(80);
    tg.enabled = 1;
    for (int i = 0; i <= 5; ++i) {
        d.platform.clock += 1;
        trv::uptime_seconds(d.t());
    }
    trv::target_publish(d.t(), 3); // what the threads see of it
    return tg;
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
    const Case cases[] = {
        {"check $ipaddr$ $ipaddr$", "$ipaddr$", "10.0.0.3", "check 10.0.0.3 $ipaddr$"},
        {"no placeholder", "$port$", "80", "no placeholder"},
        {"$port$", "$port$", "", ""},
        {head + "$ipaddr$", "$ipaddr$", v17, head + v17},
        {head + "$ipaddr$", "$ipaddr$", v18, head + "$ipaddr$"},
    };
    for (const Case &c : cases) {
        char buf[trv::SCRIPT_SIZE] = {};
        snprintf(buf, sizeof buf, "%s", c.text.c_str());
        trv::script_substitute(buf, c.placeholder, c.value.c_str());
        EXPECT_EQ(std::string(buf), c.expected) << c.text;
    }
}

TEST(Script, PlaceholdersOfATarget) {
    Daemon d;
    trv::TARGET &tg = target3(d);
    char buf[trv::SCRIPT_SIZE] = "probe $ipaddr$:$port$ #$target$ [$status$] $port$";
    trv::script_placeholders(buf, 3, tg.ipaddr, tg.port, "arp:up,ping:down");
    EXPECT_STREQ(buf, "probe 10.0.0.3:80 #3 [arp:up,ping:down] $port$");

    tg.port = 0;
    char unset[trv::SCRIPT_SIZE] = "$port$";
    trv::script_placeholders(unset, 3, tg.ipaddr, tg.port, "");
    EXPECT_STREQ(unset, "0");
}

TEST(Script, StepRecordsTheOutcome) {
    struct Case {
        const char *script;
        bool ok;
    };
    const Case cases[] = {
        {"test $ipaddr$ = 10.0.0.3 && test $port$ = 80 && test $target$ = 3", true},
        {"test '$status$' = arp:down,script:down", true},
        {"exit 1", false},
        {"kill -9 $$", false},
    };
    for (const Case &c : cases) {
        Daemon d;
        trv::TARGET &tg = target3(d);
        snprintf(tg.script, sizeof tg.script, "%s", c.script);
        tg.script_interval = 7;
        tg.script_lastok = 2;
        trv::target_publish(d.t(), 3);
        EXPECT_EQ(trv::script_step(d.t(), 3), 7) << c.script;
        EXPECT_EQ(tg.script_lastok, c.ok ? 5 : 0) << c.script;
    }
}

TEST(Script, StepIdlesWithoutWork) {
    struct Case {
        int enabled;
        const char *script;
        int interval;
    };
    const Case cases[] = {{0, "exit 1", 5}, {1, "", 5}, {1, "exit 1", 0}};
    for (const Case &c : cases) {
        Daemon d;
        trv::TARGET &tg = target3(d);
        tg.enabled = c.enabled;
        snprintf(tg.script, sizeof tg.script, "%s", c.script);
        tg.script_interval = c.interval;
        tg.script_lastok = 4;
        trv::target_publish(d.t(), 3);
        EXPECT_EQ(trv::script_step(d.t(), 3), 1);
        EXPECT_EQ(tg.script_lastok, 4);
    }
}

TEST(Script, DebugMessages) {
    Daemon d;
    trv::TARGET &tg = target3(d);
    d.t().params.rows[trv::P_DEBUGSCOPE].current = 1;
    tg.script_interval = 5;
    snprintf(tg.script, sizeof tg.script, "exit 2");
    trv::target_publish(d.t(), 3);
    trv::script_step(d.t(), 3);
    snprintf(tg.script, sizeof tg.script, "exit 0");
    trv::script_step(d.t(), 3);
    std::string log = log_text(d);
    size_t at = 0;
    for (const char *line :
         {"7 script target 3 returned 512", "7 WIFEXITED is TRUE for target 3",
          "7 setting lastok of target 3 to 0", "7 script target 3 returned 0",
          "7 WIFEXITED is TRUE for target 3", "7 setting lastok of target 3 to 5"}) {
        at = log.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << "\n" << log;
    }
}

TEST(Script, RunDetachedRunsTheCommandLiterally) {
    Daemon d;
    std::string out = d.dir() + "/detached";
    std::string cmd = "echo '$status$' > " + out;
    trv::script_run_detached(d.t(), cmd.c_str());
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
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
    snprintf(tg.alert_status, sizeof tg.alert_status, "arp:up,ping:down");
    snprintf(tg.upalert_status, sizeof tg.upalert_status, "arp:up,ping:up");
    tg.alert_pending = 1;
    tg.upalert_pending = 1;
    trv::alert_step(d.t(), 3);
    EXPECT_EQ(file_text(out), "down 3 arp:up,ping:down\nup 10.0.0.3 arp:up,ping:up\n");
    EXPECT_EQ(tg.alert_pending, 0);
    EXPECT_EQ(tg.upalert_pending, 0);

    trv::alert_step(d.t(), 3); // nothing pending: nothing runs
    EXPECT_EQ(file_text(out), "down 3 arp:up,ping:down\nup 10.0.0.3 arp:up,ping:up\n");
}

TEST(Alert, PendingFlagWaitsForItsCommand) {
    Daemon d;
    trv::TARGET &tg = target3(d);
    std::string out = d.dir() + "/alert";
    snprintf(tg.alert_status, sizeof tg.alert_status, "disabled");
    tg.alert_pending = 1;
    trv::alert_step(d.t(), 3);
    EXPECT_EQ(tg.alert_pending, 1);

    snprintf(tg.alert, sizeof tg.alert, "echo $status$ > %s", out.c_str());
    trv::alert_step(d.t(), 3);
    EXPECT_EQ(tg.alert_pending, 0);
    EXPECT_EQ(file_text(out), "disabled\n");
}

TEST(LocalAddr, HostAddresses) {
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
