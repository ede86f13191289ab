// Whether a target or the gateway is up, the status texts, the transitions
// and the effective load value.
#include "fixture.hpp"
#include "trv/config/parse.hpp"
#include "trv/engine/arphash.hpp"
#include "trv/engine/targets.hpp"
#include "trv/health/gateway.hpp"
#include "trv/health/verdict.hpp"

#include <gtest/gtest.h>
#include <string>

using trv::test::Daemon;

namespace {

// Parses dotted text into an address; a parse failure is recorded as a non-fatal test failure and
// the address is returned anyway.
trv::IP4ADDR ip(const char *s) {
    trv::IP4ADDR a;
    EXPECT_TRUE(trv::parse_ip4(s, a));
    return a;
}

// Target 1 enabled with an answered ARP entry, at uptime second `now`.
class Health : public ::testing::Test {
  protected:
    // The clock is advanced 100 seconds so that the ARP entry's seen time of 90 lies in the past
    // and ages can be set relative to now().
    void SetUp() override {
        trv::uptime_seconds(d.t()); // starts the clock
        tick(100);
        g.ipaddr = ip("198.51.100.21");
        g.registered = g.enabled = 1;
        arp = trv::ah_insert(d.t(), d.t().arp, g.ipaddr, trv::ETHADDR{{2, 0, 0, 0, 0, 1}});
        arp->seen = 90;
    }
    // Each second bumps the fake platform clock by one and then reads uptime, so the daemon's
    // uptime follows the clock step by step.
    void tick(int seconds) {
        for (int i = 0; i < seconds; ++i) {
            d.platform.clock += 1;
            trv::uptime_seconds(d.t());
        }
    }
    // Reads the current uptime without advancing it; tests set success times as now() minus an
    // age.
    unsigned now() { return trv::uptime_peek(d.t()); }
    std::string log() {
        trv::StrOut o;
        trv::log_show(d.t(), o);
        return o.text;
    }

    Daemon d;
    // Refers to the daemon's own configuration slot 1, so changes made through g are what
    // target_is_up and target_evaluate read.
    trv::TARGET &g = d.t().cfg.targets[1];
    trv::ARPENTRY *arp = nullptr;
};

TEST_F(Health, ChecksDecideInOrderAndTextsUseTheAgeTest) {
    struct Case {
        const char *what;
        // Each case gets the target's configuration, run state, health record and ARP entry, plus
        // the current uptime for setting ages.
        void (*setup)(trv::TARGET &g, trv::TARGETRUN &r, trv::TARGETHEALTH &, trv::ARPENTRY &e,
                      unsigned now);
        bool up;
        const char *text;
    };
    const Case cases[] = {
        {"arp only",
         [](trv::TARGET &, trv::TARGETRUN &, trv::TARGETHEALTH &, trv::ARPENTRY &, unsigned) {},
         true, "arp:up"},
        {"never answered",
         [](trv::TARGET &, trv::TARGETRUN &, trv::TARGETHEALTH &, trv::ARPENTRY &e, unsigned) {
             e.seen = 0;
         },
         false, "arp:down"},
        {"loopback needs no answer",
         [](trv::TARGET &, trv::TARGETRUN &, trv::TARGETHEALTH &, trv::ARPENTRY &e, unsigned) {
             e.seen = 0;
             e.loc = 1;
         },
         true, "arp:up"},
        {"ping young",
         [](trv::TARGET &g, trv::TARGETRUN &, trv::TARGETHEALTH &h, trv::ARPENTRY &, unsigned now) {
             // Age 9 with timeout 10 is up; the next case at age 10 is down, so a check passes
             // only while its age is below the timeout.
             g.ping_interval = 5, g.ping_timeout = 10, h.ping.last_ok = now - 9;
         },
         true, "arp:up,ping:up"},
        {"ping aged out",
         [](trv::TARGET &g, trv::TARGETRUN &, trv::TARGETHEALTH &h, trv::ARPENTRY &, unsigned now) {
             g.ping_interval = 5, g.ping_timeout = 10, h.ping.last_ok = now - 10;
         },
         false, "arp:up,ping:down"},
        // a success time of 0 fails the check but not the text's age test
        {"ping never",
         [](trv::TARGET &g, trv::TARGETRUN &, trv::TARGETHEALTH &h, trv::ARPENTRY &, unsigned) {
             // With timeout 1000 and uptime near 100, now - 0 stays below the timeout, which is
             // why the text still says up.
             g.ping_interval = 5, g.ping_timeout = 1000, h.ping.last_ok = 0;
         },
         false, "arp:up,ping:up"},
        {"agent value",
         [](trv::TARGET &g, trv::TARGETRUN &r, trv::TARGETHEALTH &h, trv::ARPENTRY &,
            unsigned now) {
             g.agent_interval = 5, g.agent_timeout = 10, h.agent.last_ok = now, r.agent_value = 42;
         },
         true, "arp:up,agent:42"},
        {"agent reported 0",
         [](trv::TARGET &g, trv::TARGETRUN &r, trv::TARGETHEALTH &h, trv::ARPENTRY &, unsigned) {
             // Unlike the ping case above, timeout 10 is far below an uptime near 100, so both the
             // verdict and the text say down.
             g.agent_interval = 5, g.agent_timeout = 10, h.agent.last_ok = 0, r.agent_value = 0;
         },
         false, "arp:up,agent:down"},
        {"tcpopen and script",
         [](trv::TARGET &g, trv::TARGETRUN &, trv::TARGETHEALTH &h, trv::ARPENTRY &, unsigned now) {
             // tcpopen succeeded one second ago with timeout 6 and passes; the script has never
             // succeeded, so one failing check makes the target down while the text lists every
             // configured check.
             g.tcpopen_interval = 2, g.tcpopen_timeout = 6, h.tcpopen.last_ok = now - 1;
             snprintf(g.script, sizeof g.script, "true");
             g.script_interval = 1, g.script_timeout = 3; // no success yet
         },
         false, "arp:up,tcpopen:up,script:down"},
    };
    // Each case uses a fresh daemon so settings from an earlier case cannot leak into the next.
    for (const auto &c : cases) {
        Daemon fresh;
        trv::TARGET &t = fresh.t().cfg.targets[1];
        trv::uptime_seconds(fresh.t());
        for (int i = 0; i < 100; ++i) {
            fresh.platform.clock += 1;
            trv::uptime_seconds(fresh.t());
        }
        t.ipaddr = ip("198.51.100.21");
        t.enabled = 1;
        trv::ARPENTRY *e = trv::ah_insert(fresh.t(), fresh.t().arp, t.ipaddr, trv::ETHADDR{});
        e->seen = 90;
        // trun[1] and checks[1] are the run state and health record for target 1, the ones the
        // verdict and text read.
        c.setup(t, fresh.t().trun[1], fresh.t().checks[1], *e, trv::uptime_peek(fresh.t()));
        EXPECT_EQ(trv::target_is_up(fresh.t(), 1), c.up) << c.what;
        EXPECT_EQ(trv::target_status_text(fresh.t(), 1), c.text) << c.what;
    }
}

TEST_F(Health, ArpTimeoutAgesTheEntry) {
    // ARP seen times follow the same rule as the checks: age 10 with timeout 10 is down, age 9 is
    // up.
    d.run("set arptimeout 10");
    arp->seen = now() - 10;
    EXPECT_FALSE(trv::target_is_up(d.t(), 1));
    arp->seen = now() - 9;
    EXPECT_TRUE(trv::target_is_up(d.t(), 1));
}

TEST_F(Health, TransitionsAreLoggedAndFlagged) {
    // The first evaluation records the change, sets the up alert flag with the status text and
    // logs the line.
    EXPECT_EQ(trv::target_evaluate(d.t(), 1), 1);
    EXPECT_EQ(d.t().checks[1].upalert_pending, 1);
    EXPECT_STREQ(d.t().checks[1].upalert_status, "arp:up");
    EXPECT_NE(log().find("5 target 1 operational (arp:up)"), std::string::npos);
    EXPECT_EQ(trv::target_evaluate(d.t(), 1), 1); // no change, no second line
    EXPECT_EQ(log().find("operational"), log().rfind("operational"));

    // Operators alert on these lines: every change is one, a flap within
    // the second too, in the order of the changes.
    g.enabled = 0;
    EXPECT_EQ(trv::target_evaluate(d.t(), 1), 0);
    g.enabled = 1;
    EXPECT_EQ(trv::target_evaluate(d.t(), 1), 1);
    g.enabled = 0;
    EXPECT_EQ(trv::target_evaluate(d.t(), 1), 0);
    EXPECT_EQ(d.t().checks[1].alert_pending, 1);
    EXPECT_STREQ(d.t().checks[1].alert_status, "disabled");
    std::string lines = log();
    size_t at = 0;
    for (const char *want : {"5 target 1 operational (arp:up)\n", "5 target 1 down (disabled)\n",
                             "5 target 1 operational (arp:up)\n", "5 target 1 down (disabled)\n"}) {
        // Searching from one past each hit requires the four lines to appear in this order.
        at = lines.find(want, at);
        ASSERT_NE(at, std::string::npos) << want << lines;
        ++at;
    }
    EXPECT_EQ(lines.find("suppressed"), std::string::npos) << lines;
    // Indexes outside the target table, 0 and 1025, give an empty text.
    EXPECT_EQ(trv::target_status_text(d.t(), 0), "");
    EXPECT_EQ(trv::target_status_text(d.t(), 1025), "");
}

TEST_F(Health, UsableForANewSession) {
    trv::target_evaluate(d.t(), 1); // the verdict the selection reads
    EXPECT_TRUE(trv::target_usable(d.t(), 1));
    g.maxsessions = 5;
    trv::TARGETRUN &r = d.t().trun[1];
    // Sessions equal to maxsessions still pass; only one more than the limit blocks.
    r.sessions.set(5);
    EXPECT_TRUE(trv::target_usable(d.t(), 1)); // a sixth is still given
    r.sessions.set(6);
    EXPECT_FALSE(trv::target_usable(d.t(), 1));
    r.sessions.set(0);
    // The same holds for load: agent value 50 at maxagent 50 passes, 51 does not.
    g.maxagent = 50;
    r.agent_value = 51;
    EXPECT_FALSE(trv::target_usable(d.t(), 1));
    r.agent_value = 50;
    EXPECT_TRUE(trv::target_usable(d.t(), 1));
    g.softdisabled = 1;
    EXPECT_FALSE(trv::target_usable(d.t(), 1));
}

TEST_F(Health, EffectiveLoadValue) {
    struct Case {
        double scale;
        int offset;
        int64_t v, want;
    };
    // Read from the table: value 0 stays 0 even with offset 10; scale 2.0 with offset 10 turns 7
    // into 24; scale 1.9 gives the same as 1.0; scales below 1 give 1 before the offset, so 7 at
    // 0.5 with offset 3 gives 4.
    for (const Case c :
         {Case{1.0, 0, 7, 7}, Case{1.9, 0, 7, 7}, Case{0.5, 0, 7, 1}, Case{0.5, 3, 7, 4},
          Case{2.0, 10, 7, 24}, Case{2.0, 10, 0, 0}, Case{0.0, 5, 9, 6}}) {
        g.scale = c.scale;
        g.offset = c.offset;
        EXPECT_EQ(trv::effective_load(d.t(), 1, c.v), c.want) << c.scale << " " << c.v;
    }
}

TEST_F(Health, GatewayNeedsAResolvedEntryAndYoungChecks) {
    trv::GATEWAY &gw = d.t().cfg.gateway;
    // Inactive gateway is down; active, it still needs an ARP entry, and that entry needs a MAC
    // address before it counts as up.
    EXPECT_EQ(trv::gateway_evaluate(d.t()), 0);
    gw.ipaddr = ip("198.51.100.254");
    gw.active = 1;
    EXPECT_EQ(trv::gateway_evaluate(d.t()), 0); // no entry
    trv::ARPENTRY *e = trv::ah_insert(d.t(), d.t().arp, gw.ipaddr, trv::ETHADDR{});
    EXPECT_EQ(trv::gateway_evaluate(d.t()), 0); // not resolved
    e->ethaddr = trv::ETHADDR{{2, 0, 0, 0, 0, 9}};
    EXPECT_EQ(trv::gateway_evaluate(d.t()), 1);
    EXPECT_NE(log().find("5 gateway operational"), std::string::npos);
    gw.ping_interval = 2;
    gw.ping_timeout = 5;
    // Age 5 with timeout 5 counts as down, the same boundary as the target checks, and the change
    // is logged.
    d.t().gateway.ping.last_ok = static_cast<int32_t>(now() - 5);
    EXPECT_EQ(trv::gateway_evaluate(d.t()), 0);
    EXPECT_NE(log().find("5 gateway down"), std::string::npos);
}

} // namespace
