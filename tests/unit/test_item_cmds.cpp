// The server and target configuration commands: subcommand order,
// abbreviations, checks and messages.
#include "fixture.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string>

using trv::test::Daemon;

namespace {

// An empty message means the command should print nothing; any other message becomes the single
// error line that d.out returns for a failing command, for example "  ERROR: argument error\n".
std::string err(const char *msg) {
    return *msg ? std::string("  ERROR: ") + msg + "\n" : "";
}

// All cases run in order on one daemon, so a later case sees whatever earlier lines left in server
// 1. Each line must print exactly one error and no prompt.
TEST(ServerCommand, SubcommandsAndMessages) {
    struct Case {
        const char *line;
        const char *error;
    };
    // The index bounds follow from these rows: 0, 513, a number too large for its type, and -1 are
    // all refused. Index lists report their first bad element: "1,2,0" names 0, and "1,1025" names
    // 1025.
    const Case cases[] = {
        {"server 0 port 80", "server index out of range"},
        {"server 513 port 80", "server index out of range"},
        {"server 99999999999 port 80", "server index out of range"},
        {"server -1 port 80", "server index out of range"},
        {"server 1 x", "argument error"},
        {"server 1 bogus 1", "unknown server subcommand bogus"},
        {"server 1 ipaddr 10.0.0", "invalid ip4-address 10.0.0"},
        {"server 1 ipaddr 256.1.1.1", "invalid ip4-address 256.1.1.1"},
        {"server 1 ipaddr 1.-1.2.3", "invalid ip4-address 1.-1.2.3"},
        {"server 1 ipaddr \"\"", "invalid ip4-address "},
        {"server 1 ipaddr an", "invalid ip4-address an"},
        {"server 1 port 65536", "invalid port specification"},
        {"server 1 portrel maybe", "unknown port relevance maybe"},
        {"server 1 failover x", "unknown failover mode x"},
        {"server 1 method fastest", "unknown load balancing method fastest"},
        {"server 1 pr icmp", "unknown protocol specifier icmp"},
        {"server 1 stimeout 9", "stimeout value invalid or out of range: [9]"},
        {"server 1 stimeout abc", "stimeout value invalid or out of range: [abc]"},
        {"server 1 targets 1,2,0", "invalid target spec 0"},
        {"server 1 backups 1,1025", "invalid backup target spec 1025"},
    };
    Daemon d;
    for (const auto &c : cases) EXPECT_EQ(d.out(c.line), err(c.error)) << c.line;
}

TEST(ServerCommand, ValuesAndAbbreviations) {
    Daemon d;
    // A reference to server 1, so its fields can be read after each command. Ports are stored in
    // network byte order, which is why they are read back through ntohs.
    trv::SERVER &s = d.t().cfg.servers[1];
    struct Case {
        const char *line;
        uint16_t port, port2;
    };
    // Traced: "80,80" drops the repeated second port, leaving 80 and 0. "0,443" lets 443 take the
    // first slot. ",,8080" skips the empty pieces. "port 0" clears both ports. "p" with two values
    // fills port and port2 in the order given.
    for (const Case c : {Case{"server 1 ports 80,80", 80, 0}, Case{"server 1 ports 0,443", 443, 0},
                         Case{"server 1 p 21,20", 21, 20}, Case{"server 1 port ,,8080", 8080, 0},
                         Case{"server 1 port 0", 0, 0}}) {
        EXPECT_EQ(d.out(c.line), "") << c.line;
        EXPECT_EQ(ntohs(s.port), c.port) << c.line;
        EXPECT_EQ(ntohs(s.port2), c.port2) << c.line;
    }
    // Once the address is "any", the later "port 80" leaves the port at 0, so the port is not kept
    // for an any address.
    d.run("server 1 ipaddr any");
    EXPECT_TRUE(s.ipaddr.is_any());
    d.run("server 1 port 80");
    EXPECT_EQ(s.port, 0);

    // A pointer to member lets one table check several different int32_t fields of SERVER.
    struct Word {
        const char *line;
        int32_t trv::SERVER::*field;
        int32_t want;
    };
    // An abbreviation resolves to the first keyword in its list that it prefixes, as the row
    // comments show. "stimeout 10" is accepted, where 9 was refused in the test above.
    const Word words[] = {
        {"server 1 portrel yes", &trv::SERVER::portrel, 1},
        {"server 1 portrel o", &trv::SERVER::portrel, 0}, // no, off, yes, on: "o" is off
        {"server 1 m b", &trv::SERVER::method, 7},        // b is bw
        {"server 1 m r", &trv::SERVER::method, 0},        // r is rr
        {"server 1 m rnd", &trv::SERVER::method, 8},
        {"server 1 m bwo", &trv::SERVER::method, 6},
        {"server 1 m s", &trv::SERVER::method, 4},
        {"server 1 m m", &trv::SERVER::method, 9}, // maglev, tried last
        {"server 1 method maglev", &trv::SERVER::method, 9},
        {"server 1 m h", &trv::SERVER::method, 1},
        {"server 1 pr u", &trv::SERVER::protocol, 2},
        {"server 1 f b", &trv::SERVER::failover, 1},
        {"server 1 stimeout 10", &trv::SERVER::stimeout, 10},
        {"server 1 stimeout d", &trv::SERVER::stimeout, 0},
    };
    for (const auto &w : words) {
        EXPECT_EQ(d.out(w.line), "") << w.line;
        EXPECT_EQ(s.*w.field, w.want) << w.line;
    }
}

TEST(ServerCommand, ListsKeepWhatCameBeforeAnError) {
    Daemon d;
    trv::SERVER &s = d.t().cfg.servers[2];
    // The two indices before the bad 0 stay stored. The list is zero-based, so targets[1] holds 2.
    d.run("server 2 targets 1,2,0");
    ASSERT_EQ(s.ntargets, 2);
    EXPECT_EQ(s.targets[1], 2);
    std::string many;
    // Thirty-three indices with a trailing comma: the first 32 are kept and the rest are refused.
    // This makes 32 the per-server limit.
    for (int i = 1; i <= 33; ++i) many += std::to_string(i) + ",";
    EXPECT_EQ(d.out("server 2 targets " + many), err("too many targets for this server"));
    EXPECT_EQ(s.ntargets, 32);
    // A new list replaces the old one, and empty pieces between commas are skipped, leaving 3 and
    // 4.
    EXPECT_EQ(d.out("server 2 t ,3,,4,"), "");
    EXPECT_EQ(s.ntargets, 2);
    EXPECT_EQ(d.out("server 2 target none"), "");
    EXPECT_EQ(s.ntargets, 0);
    EXPECT_EQ(d.out("server 2 backups 7"), "");
    EXPECT_EQ(s.nbackups, 1);
}

TEST(ServerCommand, BlocksAndRegisteredServers) {
    Daemon d;
    // The leading zero still selects server 1. Every line until "}" is run with "server 01" put in
    // front, and the prompt shows "trv+ " meanwhile.
    EXPECT_EQ(d.run("server 01 {"), "trv+ ");
    EXPECT_EQ(d.run("ipaddr 10.0.0.10"), "trv+ ");
    EXPECT_EQ(d.run("name \"web farm\""), "trv+ ");
    EXPECT_EQ(d.run("}"), "trv# ");
    EXPECT_EQ(std::string(d.t().cfg.servers[1].name), "web farm");
    EXPECT_EQ(d.t().cfg.servers[1].ipaddr.b[3], 10);
    // A 100-character name is cut to 63 characters, and "none" empties it.
    d.run("server 1 name " + std::string(100, 'n'));
    EXPECT_EQ(std::string(d.t().cfg.servers[1].name), std::string(63, 'n'));
    d.run("server 1 name none");
    EXPECT_EQ(d.t().cfg.servers[1].name[0], '\0');

    // The flag is set directly rather than through register, so the test can check that opening a
    // block, a subcommand and closing a block are each refused with the same message.
    d.t().cfg.servers[1].registered = 1;
    for (const char *line : {"server 1 {", "server 1 port 80", "server 1 }"})
        EXPECT_EQ(d.out(line), err("cannot change registered server, unregister first")) << line;
}

// These rows bound the values: target indices stop at 1024, ping needs an interval and a timeout
// with the timeout larger than the interval, and a weight must lie between 1 and 100.
TEST(TargetCommand, SubcommandsAndMessages) {
    struct Case {
        const char *line;
        const char *error;
    };
    const Case cases[] = {
        {"target 0 port 80", "target index out of range"},
        {"target 1025 port 80", "target index out of range"},
        {"target 1 nonsense 1", "unknown target subcommand nonsense"},
        {"target 1 port 70000", "invalid port 70000"},
        {"target 1 port -1", "invalid port -1"},
        {"target 1 ping 5", "syntax error in target subcommand"},
        {"target 1 ping 5,5", "ping timeout too small"},
        // beyond 32 bits a value would be kept as another one
        {"target 1 ping 1,4294967297", "ping value out of range"},
        {"target 1 ping -4294967295,5", "ping value out of range"},
        {"target 1 a 3000,10,10", "agent timeout too small"},
        {"target 1 agent 0,10,20", "port out of range"},
        {"target 1 agent 80,0,20", "interval out of range"},
        {"target 1 agent 80,10,86401", "timeout out of range"},
        {"target 1 agent 80,10", "syntax error in target subcommand"},
        {"target 1 tcpopen 80,5,5", "tcpopen timeout too small"},
        {"target 1 weight 0", "invalid weight"},
        {"target 1 weight 101", "invalid weight"},
        {"target 1 weight default", "invalid weight"},
        {"target 1 offset -1", "invalid offset"},
        {"target 1 scale -1", "invalid floating point"},
        {"target 1 scale x", "invalid floating point"},
        {"target 1 maxagent 1000001", "invalid maxagent value"},
        {"target 1 maxsessions -1", "invalid maxsessions value"},
        {"target 1 trackval 255", "invalid trackval"},
        {"target 1 dsr maybe", "syntax error in target subcommand"},
        {"target 1 loopback x", "syntax error in target subcommand"},
        {"target 1 ipip maybe", "syntax error in target subcommand"},
        {"target 1 protocol sctp", "unknown protocol specifier sctp"},
    };
    Daemon d;
    for (const auto &c : cases) EXPECT_EQ(d.out(c.line), err(c.error)) << c.line;
}

TEST(TargetCommand, ChecksAndValues) {
    Daemon d;
    trv::TARGET &g = d.t().cfg.targets[1];
    // A target that has not been configured starts with weight 1 and scale 1.0.
    EXPECT_EQ(g.weight, 1);
    EXPECT_EQ(g.scale, 1.0);
    d.run("target 1 ping 5,15");
    EXPECT_EQ(g.ping_interval, 5);
    // Setting ping also resets the runtime check state of the target, so its ping sequence starts
    // at 1.
    EXPECT_EQ(d.t().checks[1].ping_seq, 1);
    // "o" clears only the interval; the timeout of 15 set earlier stays.
    d.run("target 1 ping o");
    EXPECT_EQ(g.ping_interval, 0);
    EXPECT_EQ(g.ping_timeout, 15);
    d.run("target 1 a 4000,10,30");
    EXPECT_EQ(g.agent_port, 4000);
    EXPECT_EQ(g.agent_interval, 10);
    EXPECT_EQ(g.agent_timeout, 30);
    d.run("target 1 scale 0");
    EXPECT_EQ(g.scale, 0.0);
    // "sc" selects script, so "1.9" never reaches scale and the scale stays 0.0. The output is not
    // checked here.
    d.run("target 1 sc 1.9"); // sc is script before scale
    EXPECT_EQ(g.scale, 0.0);
    d.run("target 1 dsr o"); // enable, on, disable, off: "o" is on
    EXPECT_EQ(g.dsr, 1);
    d.run("target 1 ipip o");
    EXPECT_EQ(g.ipip, 1);
    d.run("target 1 ipip d");
    EXPECT_EQ(g.ipip, 0);
    d.run("target 1 i 192.0.2.9"); // "i" stays ipaddr
    EXPECT_EQ(g.ipaddr.b[3], 9);
    d.run("target 1 maxsessions d");
    EXPECT_EQ(g.maxsessions, 0u);
    // The quotes are removed, and $status$ is stored literally.
    d.run("target 1 alert \"/usr/bin/logger $status$\"");
    EXPECT_EQ(std::string(g.alert), "/usr/bin/logger $status$");
}

TEST(TargetCommand, ScriptForms) {
    Daemon d;
    trv::TARGET &g = d.t().cfg.targets[3];
    struct Case {
        const char *line;
        const char *error;
        const char *script; // what is stored afterwards
    };
    // The third column is the script stored after each line. Some refusals keep the old script: a
    // timeout that is too small or out of range. Others clear it: a bad interval or a syntax
    // error. For example, ",0,5" leaves "" behind. A script must be quoted and non-empty, and it
    // must be followed by both an interval and a timeout.
    const Case cases[] = {
        {"target 3 script \"/bin/check -p 80\",10,30", "", "/bin/check -p 80"},
        {"target 3 script \"/bin/true\",10,5", "script timeout too small", "/bin/check -p 80"},
        {"target 3 script \"/bin/true\",0,5", "invalid script interval", ""},
        {"target 3 script \"/bin/true\",2,5", "", "/bin/true"},
        {"target 3 script \"/bin/true\",2,2147483648", "invalid script timeout", "/bin/true"},
        {"target 3 script \"/bin/true\",2147483648,2147483649", "invalid script interval", ""},
        {"target 3 script \"/bin/true\",2,5", "", "/bin/true"},
        {"target 3 script /bin/true,2,5", "syntax error in script specification", ""},
        {"target 3 script \"/bin/true\",2,5", "", "/bin/true"},
        {"target 3 script \"\",2,5", "syntax error in script specification", ""},
        {"target 3 script \"/bin/true\",2", "syntax error in script specification", ""},
        {"target 3 script \"/bin/true\",2,5", "", "/bin/true"},
        {"target 3 script off", "", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(d.out(c.line), err(c.error)) << c.line;
        EXPECT_EQ(std::string(g.script), c.script) << c.line;
    }
    // A fresh script is stored first so that the refusal of the 150-character specification can be
    // seen to leave "/bin/true" untouched.
    std::string longer = "target 3 script \"" + std::string(150, 'x') + "\",1,2";
    d.run("target 3 script \"/bin/true\",2,5");
    EXPECT_EQ(d.out(longer), err("script specification exceeds maxlen"));
    EXPECT_EQ(std::string(g.script), "/bin/true");
}

} // namespace
