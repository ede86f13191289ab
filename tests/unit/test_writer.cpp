// The configuration writer: the saved file, `show conf` and `save`.
#include "fixture.hpp"
#include "trv/command/interpreter.hpp"
#include "trv/command/writer.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

using trv::test::Daemon;

namespace {

// A line of the file: the first word in its ten-character field, then the rest.
using Line = std::pair<const char *, std::string>;

std::string lines(const std::vector<Line> &v, const char *indent = "") {
    std::string s;
    char field[64];
    for (const auto &[word, rest] : v) {
        snprintf(field, sizeof field, "%s%-10s", indent, word);
        s += field + rest + "\n";
    }
    return s;
}

std::string err(const std::string &msg) {
    return msg.empty() ? "" : "  ERROR: " + msg + "\n";
}

std::string read_file(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &text) {
    std::ofstream(path) << text;
}

std::string conf_path(Daemon &d) {
    return d.dir() + "/trv.conf";
}

std::string save(Daemon &d) {
    trv::StrOut o;
    char word[] = "save";
    char *argv[] = {word};
    trv::cmd_save(d.t(), 1, argv, o);
    return o.text;
}

// Everything after the first line, the one that carries the time.
std::string after_first_line(const std::string &s) {
    return s.substr(s.find('\n') + 1);
}

// Enabled targets would start their check threads, which outlive the test's
// daemon; marked as started, none is started.
void identify(Daemon &d) {
    d.t().set.release_major = 1;
    d.t().set.release_minor = 2;
    snprintf(d.t().set.creation_date, sizeof d.t().set.creation_date, "2026/12/16");
    for (trv::TARGETHEALTH &c : d.t().checks) c.started = true;
}

void prepare(Daemon &d) {
    identify(d);
    d.fake_interface("eth0");
    d.fake_interface("eth1");
}

// Every line form that exists, in the order and layout the writer uses, so
// that loading it and saving again gives it back unchanged. Addresses come
// from the documentation ranges, which no host interface holds.
const std::vector<Line> FULL = {
    {"//", "Torvane 1.2 (created 2026/12/16)"},
    {"hostname", "\"edge one\""},
    {"remark", "\"lab balancer\""},
    {"set", "{"},
    {"", "arptimeout 30"},
    {"", "sessiontimeout 900"},
    {"", "hashseed 12345"},
    {"", "workers 4"},
    {"}", ""},
    {"interface", "eth0"},
    {"interface", "eth1"},
    {"network", "1 {"},
    {"", "name \"lan side\""},
    {"", "addr 192.0.2.0"},
    {"", "mask 255.255.255.0"},
    {"", "real 192.0.2.1"},
    {"", "virt 192.0.2.254"},
    {"", "nat inside"},
    {"", "interfaces eth0,eth1"},
    {"}", ""},
    {"network", "2 {"},
    {"", "name wan"},
    {"", "addr 198.51.100.0"},
    {"", "mask 255.255.255.0"},
    {"", "real 198.51.100.1"},
    {"", "virt 198.51.100.254"},
    {"", "nat outside"},
    {"", "interface eth1"},
    {"}", ""},
    {"network", "3 {"},
    {"", "addr 203.0.113.0"},
    {"", "mask 255.255.255.0"},
    {"", "interface none"},
    {"}", ""},
    {"register", "networks 1,2,3"},
    {"enable", "networks 1,2"},
    {"gateway", "{"},
    {"", "ipaddr 198.51.100.200"},
    {"", "arp 5,15"},
    {"", "ping 10,30"},
    {"", "trackval 20"},
    {"", "alert \"logger gateway down\""},
    {"", "upalert \"logger gateway up\""},
    {"}", ""},
    {"route", "{"},
    {"", "10.1.0.0 255.255.0.0 192.0.2.100"},
    {"", "10.0.0.0 255.0.0.0 192.0.2.101"},
    {"}", ""},
    {"vip", "192.0.2.50"},
    {"arp", "192.0.2.60"},
    {"server", "1 {"},
    {"", "name \"shop front\""},
    {"", "ipaddr 192.0.2.10"},
    {"", "ports 80,443"},
    {"", "protocol tcp"},
    {"", "portrel on"},
    {"", "plugin \"/usr/local/bin/pick --fast\""},
    {"", "method rndagent"},
    {"", "stimeout 900"},
    {"", "failover backup"},
    {"", "targets 1,2"},
    {"", "backup 3"},
    {"}", ""},
    {"server", "2 {"},
    {"", "name api"},
    {"", "ipaddr 192.0.2.11"},
    {"", "port 8080"},
    {"", "protocol udp"},
    {"", "method bwin"},
    {"", "target 1"},
    {"", "backups 2,3"},
    {"}", ""},
    {"server", "3 {"},
    {"", "ipaddr any"},
    {"", "method maglev"},
    {"}", ""},
    {"register", "servers 1,2,3"},
    {"enable", "server 2"},
    {"target", "1 {"},
    {"", "name \"web one\""},
    {"", "ipaddr 192.0.2.21"},
    {"", "port 8080"},
    {"", "protocol tcp"},
    {"", "ping 5,10"},
    {"", "agent 7777,5,15"},
    {"", "weight 5"},
    {"", "offset 10"},
    {"", "scale 1.5"},
    {"", "tcpopen 80,5,10"},
    {"", "script \"check $ipaddr$ $port$\",5,10"},
    {"", "alert \"logger $target$ down\""},
    {"", "upalert \"logger $target$ up\""},
    {"", "trackval 10"},
    {"", "maxagent 100"},
    {"", "maxsessions 1000"},
    {"", "dsr enable"},
    {"", "loopback enable"},
    {"", "ipip enable"},
    {"}", ""},
    {"target", "2 {"},
    {"", "ipaddr 192.0.2.22"},
    {"", "protocol udp"},
    {"}", ""},
    {"target", "3 {"},
    {"", "ipaddr 192.0.2.23"},
    {"}", ""},
    {"register", "targets 1,2,3"},
    {"enable", "targets 1,2"},
    {"//", "end of configuration"},
};

// The only lines that may fail while loading: the interfaces, which the test
// attached beforehand, and the advice of the configuration check.
void expect_clean_load(Daemon &d) {
    std::istringstream log(d.out("show log"));
    for (std::string l; std::getline(log, l);) {
        if (l.find("ERROR") == l.npos || l.find("loaded with ERRORs") != l.npos) continue;
        EXPECT_TRUE(l.find("cannot open interface eth") != l.npos || l.find("WARNING") != l.npos)
            << l;
    }
}

TEST(Writer, SaveLoadSaveGivesTheSameFile) {
    const std::string body = lines(FULL);
    Daemon first;
    prepare(first);
    write_file(conf_path(first), "//        configuration taken long ago\n" + body);
    trv::load_config(first.t());
    expect_clean_load(first);
    ASSERT_EQ(save(first), "ok\n");
    std::string saved = read_file(conf_path(first));
    EXPECT_EQ(saved.rfind("//        configuration taken ", 0), 0u) << saved;
    EXPECT_EQ(after_first_line(saved), body);

    Daemon second;
    prepare(second);
    second.platform.clock += 3600;
    write_file(conf_path(second), saved);
    trv::load_config(second.t());
    expect_clean_load(second);
    ASSERT_EQ(save(second), "ok\n");
    std::string again = read_file(conf_path(second));
    EXPECT_NE(again, saved); // the time in the first line
    EXPECT_EQ(after_first_line(again), after_first_line(saved));
}

TEST(Writer, SmallConfigurations) {
    struct Case {
        const char *name;
        std::vector<std::string> setup;
        void (*poke)(trv::Trv &t);
        std::vector<Line> want; // between the header lines and the end line
    };
    const Case cases[] = {
        {"nothing", {}, nullptr, {}},
        {"one parameter is one set line, a name without blanks stays bare",
         {"set sessiontimeout 900", "hostname edge"},
         nullptr,
         {{"hostname", "edge"}, {"set", "sessiontimeout 900"}}},
        {"a parameter set back to its default",
         {"set sessiontimeout 900", "set sessiontimeout d"},
         nullptr,
         {}},
        {"one route is one route line",
         {"network 1 addr 192.0.2.0", "network 1 mask 255.255.255.0", "commit network 1",
          "route 10.0.0.0 255.0.0.0 192.0.2.1"},
         nullptr,
         {{"network", "1 {"},
          {"", "addr 192.0.2.0"},
          {"", "mask 255.255.255.0"},
          {"", "interface none"},
          {"}", ""},
          {"register", "network 1"},
          {"enable", "network 1"},
          {"route", "10.0.0.0 255.0.0.0 192.0.2.1"}}},
        {"layer-2 switching", {}, [](trv::Trv &t) { t.l2switch = 1; }, {{"l2switch", ""}}},
        {"a configured but unregistered server is not saved",
         {"server 1 ipaddr 192.0.2.10"},
         nullptr,
         {}},
    };
    for (const auto &c : cases) {
        Daemon d;
        identify(d);
        for (const auto &l : c.setup) ASSERT_EQ(d.out(l), "") << c.name << ": " << l;
        if (c.poke) c.poke(d.t());
        std::vector<Line> want = {{"//", "Torvane 1.2 (created 2026/12/16)"}};
        want.insert(want.end(), c.want.begin(), c.want.end());
        want.push_back({"//", "end of configuration"});
        std::string got = d.out("show conf");
        EXPECT_EQ(got.rfind("  //        configuration taken ", 0), 0u) << c.name;
        EXPECT_EQ(after_first_line(got), lines(want, "  ")) << c.name;
        EXPECT_EQ(d.out("show run"), got) << c.name;
    }
}

TEST(Writer, ShowConfParts) {
    Daemon d;
    identify(d);
    for (const char *l :
         {"set natscan 5", "set natdlimit 20", "set sessionmax 100000", "network 2 addr 192.0.2.0",
          "network 2 mask 255.255.255.0", "network 3 addr 198.51.100.0",
          "network 3 mask 255.255.255.0", "commit networks 2,3", "disable network 3",
          "gateway ipaddr 192.0.2.1", "target 1 ipaddr 192.0.2.21", "target 1 ping 5,10",
          "target 2 ipaddr 192.0.2.22", "register targets 1,2"})
        ASSERT_EQ(d.out(l), "") << l;
    d.t().l2switch = 1;
    struct Case {
        const char *line;
        std::string want;
    };
    const Case cases[] = {
        {"show conf gateway",
         lines({{"l2switch", ""}, {"gateway", "{"}, {"", "ipaddr 192.0.2.1"}, {"}", ""}}, "  ")},
        {"show conf vrrp", ""},
        {"show conf p", lines({{"set", "{"},
                               {"", "natscan 5"},
                               {"", "natdlimit 20"},
                               {"", "sessionmax 100000"},
                               {"}", ""}},
                              "  ")},
        {"show conf networks states",
         lines({{"register", "networks 2,3"}, {"enable", "network 2"}}, "  ")},
        {"show conf t s", lines({{"register", "targets 1,2"}}, "  ")},
        {"show conf servers states", ""},
        // one item's block whatever its state
        {"show conf targets 1",
         lines({{"target", "1 {"}, {"", "ipaddr 192.0.2.21"}, {"", "ping 5,10"}, {"}", ""}}, "  ")},
        {"show conf servers 7",
         lines({{"server", "7 {"}, {"", "ipaddr 0.0.0.0"}, {"}", ""}}, "  ")},
        {"show c n 3", lines({{"network", "3 {"},
                              {"", "addr 198.51.100.0"},
                              {"", "mask 255.255.255.0"},
                              {"", "interface none"},
                              {"}", ""}},
                             "  ")},
        {"show conf networks 11", err("network index out of range")},
        {"show conf servers 0", err("server index out of range")},
        {"show conf targets 1025", err("target index out of range")},
        {"show conf targets x", err("target index out of range")},
        {"show conf bogus", err("item bogus unknown, type show ? for list")},
        {"show conf bogus 1", err("unknown usage, type show ? for list")},
        {"show conf gateway 1", err("unknown usage, type show ? for list")},
    };
    for (const auto &c : cases) EXPECT_EQ(d.out(c.line), c.want) << c.line;
}

TEST(Writer, StateLinesHoldSixteenNumbers) {
    Daemon d;
    identify(d);
    for (int n = 1; n <= 17; ++n) {
        std::string s = "server " + std::to_string(n);
        ASSERT_EQ(d.out(s + " ipaddr 192.0.2.10"), "");
        ASSERT_EQ(d.out(s + " port " + std::to_string(1000 + n)), "");
    }
    ASSERT_EQ(d.out("register servers 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17"), "");
    d.out("enable servers 16,17");
    EXPECT_EQ(d.out("show conf servers states"),
              lines({{"register", "servers 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16"},
                     {"register", "server 17"},
                     {"enable", "servers 16,17"}},
                    "  "));
    d.out("disable server 17");
    EXPECT_EQ(d.out("show conf servers states"),
              lines({{"register", "servers 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16"},
                     {"register", "server 17"},
                     {"enable", "server 16"}},
                    "  "));
}

// A scale is saved so that it reads back to the same value: it would be
// dropped on the next save if it read back as 1.
TEST(Writer, ScaleReadsBackExactly) {
    for (const char *scale : {"0.1", "1.0000001", "2", "0.333333333333", "1e-05"}) {
        Daemon d;
        identify(d);
        ASSERT_EQ(d.out("target 1 ipaddr 192.0.2.21"), "");
        ASSERT_EQ(d.out(std::string("target 1 scale ") + scale), "");
        double was = d.t().cfg.targets[1].scale;
        std::string block = d.out("show conf targets 1");
        size_t at = block.find("scale ");
        ASSERT_NE(at, std::string::npos) << scale;
        std::string text = block.substr(at + 6, block.find('\n', at) - at - 6);
        EXPECT_EQ(strtod(text.c_str(), nullptr), was) << scale << " saved as " << text;
        EXPECT_LE(text.size(), 17u) << text;
    }
}

TEST(Writer, SaveReplacesTheFileInPlace) {
    Daemon d;
    identify(d);
    // The configuration file is a link to a file that only its owner may
    // read: the link stays a link and the file keeps its mode.
    std::string real = d.dir() + "/real.conf";
    write_file(real, "old\n");
    ASSERT_EQ(chmod(real.c_str(), 0600), 0);
    ASSERT_EQ(symlink("real.conf", conf_path(d).c_str()), 0);
    d.out("hostname edge");
    EXPECT_EQ(save(d), "ok\n");
    struct stat st;
    ASSERT_EQ(lstat(conf_path(d).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::string saved = read_file(real);
    EXPECT_NE(saved.find("\nhostname  edge\n"), std::string::npos) << saved;
    trv::StrOut written;
    trv::conf_write(d.t(), written);
    EXPECT_EQ(after_first_line(saved), after_first_line(written.text));
}

TEST(Writer, FailedSaveKeepsTheOldFile) {
    Daemon d;
    identify(d);
    write_file(conf_path(d), "old\n");
    d.out("hostname edge");

    // A write that fails halfway: the file size limit stops it after the
    // first bytes, whoever runs the test.
    struct rlimit was;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
    struct rlimit small = was;
    small.rlim_cur = 16;
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string out = save(d);
    setrlimit(RLIMIT_FSIZE, &was);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(out, err("problem saving configuration, please check (errno=" +
                       std::to_string(EFBIG) + ")"));
    EXPECT_EQ(read_file(conf_path(d)), "old\n");

    // A directory that cannot exist: its path runs through a file.
    d.t().set.confdir = conf_path(d);
    EXPECT_EQ(save(d), err("problem saving configuration, please check (errno=" +
                           std::to_string(ENOTDIR) + ")"));
    EXPECT_EQ(read_file(d.dir() + "/trv.conf"), "old\n");

    // nothing left behind
    int files = 0;
    for (const auto &e : std::filesystem::directory_iterator(d.dir())) files += e.is_regular_file();
    EXPECT_EQ(files, 1);
}

// A daemon for the read-back tests: two interfaces of its own, whatever
// `interface` lines the file holds, and no notify script ever run.
void quiet(Daemon &d) {
    prepare(d);
    d.t().hooks.run_detached = nullptr;
}

// The configuration as it reads back: `text` loaded into a fresh daemon and
// written again, without the first line, which carries the time.
std::string reload(const std::string &text) {
    Daemon d;
    quiet(d);
    write_file(conf_path(d), text);
    trv::load_config(d.t());
    trv::StrOut again;
    trv::conf_write(d.t(), again);
    return after_first_line(again.text);
}

std::string written(Daemon &d) {
    trv::StrOut o;
    trv::conf_write(d.t(), o);
    return o.text;
}

// Text values of every shape a command can be given: quotes inside, a
// quoted word followed by a comma (kept whole, quotes and blanks included),
// the words that clear a value, comment marks, braces, blanks at the ends.
// Each is set on every text field, saved, loaded and saved again.
TEST(Writer, TextValuesReadBack) {
    const char *typed[] = {
        R"(a"b)",
        R"("a b",c)",
        R"("x",)",
        R"(" lead and trail ")",
        R"(x")",
        R"("#",1 2)",
        "#hash",
        "//x",
        "a//b",
        R"("a // b")",
        "{",
        "}",
        "n",
        "no",
        "non",
        R"("none")",
        "off",
        R"("o f f")",
        "\"\t\"",
        R"("a\b")",
        R"("$x$ 'q'")",
        R"("x","y",z)",
    };
    const char *fields[] = {
        "hostname %s",        "remark %s",          "network 1 name %s", "server 1 name %s",
        "server 1 plugin %s", "target 1 name %s",   "target 1 alert %s", "target 1 upalert %s",
        "gateway alert %s",   "gateway upalert %s", "vrrp mscript %s",   "vrrp bscript %s",
    };
    for (const char *value : typed) {
        Daemon d;
        quiet(d);
        for (const char *l :
             {"network 1 addr 192.0.2.0", "network 1 mask 255.255.255.0", "commit network 1",
              "gateway 192.0.2.1", "vrrp vrid 7", "server 1 ipaddr 192.0.2.10",
              "target 1 ipaddr 192.0.2.21", "register server 1", "register target 1"})
            d.run(l);
        d.run("unregister server 1");
        d.run("unregister target 1");
        for (const char *f : fields) {
            char line[256];
            snprintf(line, sizeof line, f, value);
            d.run(line);
        }
        d.run("target 1 script \"" + std::string(value) + "\",5,10");
        d.run("register server 1");
        d.run("register target 1");
        std::string saved = written(d);
        EXPECT_EQ(reload(saved), after_first_line(saved)) << value << "\n" << saved;
    }
}

// What the writer makes of a few of them, and what a command refuses: a
// value cut to its field that would no longer read back.
TEST(Writer, TextValueForms) {
    struct Case {
        std::string line;
        std::string error;   // "" when accepted
        std::string written; // the line of `show conf` that holds it, "" for none
    };
    const std::string x70(70, 'x'), x200(200, 'x');
    const Case cases[] = {
        {"hostname a\"b", "", "  hostname  a\"b\n"},
        {"hostname \"a b\"", "", "  hostname  \"a b\"\n"},
        {"remark \"a b\",c", "", "  remark    \"a b\",c\n"},
        {"remark a\"b", "", "  remark    a\"b\n"},
        {"remark \" x \"", "", "  remark    \" x \"\n"},
        {"remark none", "", "  remark    \"none\"\n"},
        {"gateway alert \"a b\",c\"d", "", "            alert \"a b\",c\"d\n"},
        {"vrrp mscript a\"\"b", "", "            mscript a\"\"b\n"},
        // cut to 63 characters inside the quotes: no form reads back
        {"hostname \"" + x70 + " \",y",
         "value would read back differently from the saved configuration", ""},
        {"remark \"" + x70 + "\",y",
         "value would read back differently from the saved configuration", ""},
        {"vrrp bscript \"" + x200 + "\",y",
         "value would read back differently from the saved configuration", ""},
        // cut behind the comma: it still reads back
        {"hostname \"" + std::string(60, 'x') + "\",yyyy", "",
         "  hostname  \"" + std::string(60, 'x') + "\",\n"},
    };
    for (const auto &c : cases) {
        Daemon d;
        identify(d);
        for (const char *l : {"network 1 addr 192.0.2.0", "network 1 mask 255.255.255.0",
                              "commit network 1", "gateway 192.0.2.1", "vrrp vrid 7"})
            d.run(l);
        EXPECT_EQ(d.out(c.line), err(c.error)) << c.line;
        std::string conf = d.out("show conf");
        if (c.written.empty()) {
            EXPECT_EQ(conf.find("hostname"), std::string::npos) << conf;
            EXPECT_EQ(conf.find("remark"), std::string::npos) << conf;
            EXPECT_EQ(conf.find("script"), std::string::npos) << conf;
        } else {
            EXPECT_NE(conf.find(c.written), std::string::npos) << c.line << "\n" << conf;
        }
    }
}

// An interface whose name is a prefix of `none` stays the network's
// interface: written alone it would read back as no interface at all.
TEST(Writer, InterfaceNamedLikeNone) {
    for (const char *name : {"n", "no", "none"}) {
        auto setup = [&](Daemon &d) {
            identify(d);
            d.fake_interface(name);
        };
        Daemon d;
        setup(d);
        std::string attach = std::string("network 1 interface ") + name + ",";
        for (const std::string &l :
             {std::string("network 1 addr 192.0.2.0"), std::string("network 1 mask 255.255.255.0"),
              attach, std::string("register network 1")})
            ASSERT_EQ(d.out(l), "") << l;
        std::string saved = written(d);
        EXPECT_NE(saved.find(std::string("interface ") + name + ",\n"), std::string::npos) << saved;

        Daemon again;
        setup(again);
        write_file(conf_path(again), saved);
        trv::load_config(again.t());
        EXPECT_EQ(after_first_line(written(again)), after_first_line(saved));
        EXPECT_EQ(again.t().cfg.networks[1].interfaces[0], 1) << name;
    }
}

// Declared addresses and translations that share a bucket of their table
// are written in address order, so that loading does not turn them round.
TEST(Writer, DeclaredAddressesInAddressOrder) {
    Daemon d;
    quiet(d);
    // 10.0.1.0 and 10.0.0.31 share a bucket of the ARP table.
    for (const char *l :
         {"network 1 addr 10.0.0.0", "network 1 mask 255.255.0.0", "commit network 1",
          "arp 10.0.1.0", "arp 10.0.0.31", "vip 10.0.1.1", "vip 10.0.0.32",
          "tnat 10.0.1.0 10.0.9.9 tcp 80", "tnat 10.0.0.31 10.0.9.8 tcp 80"})
        ASSERT_EQ(d.out(l), "") << l;
    std::string saved = written(d);
    EXPECT_NE(saved.find(lines({{"vip", "10.0.0.32"},
                                {"vip", "10.0.1.1"},
                                {"arp", "10.0.0.31"},
                                {"arp", "10.0.1.0"},
                                {"tnat", "{"},
                                {"", "10.0.0.31 10.0.9.8 tcp 80"},
                                {"", "10.0.1.0 10.0.9.9 tcp 80"},
                                {"}", ""}})),
              std::string::npos)
        << saved;
    EXPECT_EQ(reload(saved), after_first_line(saved));
}

// Random configurations from every command the writer writes, with random
// text values full of quotes, blanks, comment marks and clearing words:
// saved, loaded into a fresh daemon and saved again, they give the same file.
class RandomConfig {
  public:
    explicit RandomConfig(uint32_t seed) : rng(seed) {}

    // A value as it is typed: a bare word, a quoted text, a quoted text
    // followed by a comma and more (one token, quotes kept), a clearing word,
    // or any printable text at all; often with the characters that matter to
    // the tokenizer, sometimes longer than any field.
    std::string value() {
        static const char *const words[] = {"n",        "no", "non", "none", "off", "o",     "\"\"",
                                            "\"none\"", "//", "{",   "}",    "#",   "\" \"", "d"};
        auto text = [&](bool blanks, bool quotes) {
            size_t n = pick(6) == 0 ? pick(200) : pick(20);
            std::string s;
            while (s.size() < n) {
                char c = pick(3) == 0 ? "\" ,#/{}\t"[pick(7)] : static_cast<char>(' ' + pick(95));
                if ((blanks || (c != ' ' && c != '\t')) && (quotes || c != '"')) s += c;
            }
            return s;
        };
        switch (pick(5)) {
        case 0:
            return words[pick(std::size(words))];
        case 1:
            return text(false, true);
        case 2:
            return "\"" + text(true, false) + "\"";
        case 3:
            return "\"" + text(true, false) + "\"," + text(false, true);
        default:
            return text(true, true);
        }
    }

    // Most configurations start from networks, a gateway and VRRP that
    // work, so that items can be enabled; then random lines, then items
    // registered and enabled.
    std::vector<std::string> lines(int count) {
        static const char *const base[] = {
            "network 1 addr 192.0.2.0",
            "network 1 mask 255.255.255.0",
            "network 1 interface eth0",
            "commit network 1",
            "network 2 addr 198.51.100.0",
            "network 2 mask 255.255.255.0",
            "network 2 interfaces eth0,eth1",
            "register network 2",
            "gateway 192.0.2.1",
            "route 10.9.0.0 255.255.0.0 192.0.2.1",
            "vrrp vrid 5",
            "vrrp priority 100",
            "vrrp network 1",
        };
        std::vector<std::string> v;
        if (pick(4) != 0) v.assign(std::begin(base), std::begin(base) + pick(std::size(base) + 1));
        for (int i = 0; i < count; ++i) v.push_back(line());
        v.push_back("}");
        for (const char *item : {"server ", "target "})
            for (int n = 1; n <= 4; ++n)
                if (pick(2)) {
                    // an address of its own, or the registry refuses it
                    std::string number = item + std::to_string(n);
                    v.push_back(number + " ipaddr 192.0.2." +
                                std::to_string(item[0] == 's' ? 10 + n : 20 + n));
                    v.push_back(one({"commit ", "register "}) + number);
                }
        return v;
    }

  private:
    std::mt19937 rng;

    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }
    std::string num(long lo, long hi) {
        return std::to_string(std::uniform_int_distribution<long>(lo, hi)(rng));
    }
    template <size_t N>
    std::string one(const char *const (&v)[N]) {
        return v[pick(N)];
    }
    std::string addr() {
        static const char *const a[] = {"192.0.2.1",    "192.0.2.10",   "192.0.2.21",
                                        "192.0.2.22",   "10.0.1.0",     "10.0.0.31",
                                        "198.51.100.5", "198.51.100.9", "203.0.113.7"};
        return one(a);
    }

    std::string line() {
        std::string s = num(1, 3), n = num(1, 4);
        switch (pick(14)) {
        case 0:
            return one({"hostname ", "remark "}) + value();
        case 1:
            return one({"set sessiontimeout ", "set arplookup ", "set natscan ",
                        "set localvirt "}) +
                   num(0, 1000);
        case 2:
            return "vrrp " +
                   one({"vrid ", "priority ", "network ", "tracking ", "mscript ", "bscript "}) +
                   (pick(2) ? value() : num(0, 300));
        case 3: {
            static const char *const subs[] = {
                "addr 192.0.2.0", "mask 255.255.255.0",   "addr 10.0.0.0", "mask 255.255.0.0",
                "real 192.0.2.2", "virt 192.0.2.3",       "nat inside",    "nat outside",
                "interface eth0", "interfaces eth0,eth1", "interface none"};
            return "network " + num(1, 2) + " " + (pick(3) ? one(subs) : "name " + value());
        }
        case 4:
            // Networks are only ever enabled here: a gateway or route stays
            // when its network is disabled, but does not load back before the
            // network is enabled again.
            return pick(3) ? one({"commit ", "register ", "enable ", "disable ", "unregister "}) +
                                 one({"target ", "server "}) + num(1, 4)
                           : one({"commit ", "register ", "enable "}) + "network " + num(1, 3);
        case 5:
            return one({"l2switch", "no l2switch", "no gateway"});
        case 6:
            return "gateway " +
                   one({"ipaddr 192.0.2.1", "arp 5,15", "ping 3,3", "trackval 9", "alert ",
                        "upalert "}) +
                   (pick(2) ? value() : "");
        case 7:
            return one({"route ", "no route "}) +
                   one({"10.9.0.0 255.255.0.0 ", "10.8.0.0 255.255.0.0 "}) +
                   one({"192.0.2.1", "192.0.2.22"});
        // Declared addresses stay apart from the translations' public
        // addresses and from the items' own: a declaration made after one of
        // those changes its ARP entry, loaded before it does not.
        case 8:
            return one({"vip ", "arp ", "no arp "}) +
                   one({"10.0.1.0", "10.0.0.31", "203.0.113.7", "198.51.100.9"});
        case 9:
            return "tnat " + addr() + " " + one({"198.51.100.5 ", "192.0.2.50 "}) +
                   one({"tcp ", "udp "}) + one({"80", "any", "443"});
        case 10: {
            static const char *const subs[] = {
                "ipaddr 192.0.2.10", "ipaddr 192.0.2.11", "ipaddr any",      "port 80",
                "ports 80,443",      "portrel on",        "failover backup", "method hash",
                "method rndagent",   "protocol tcp",      "stimeout 900",    "targets 1,2",
                "backup 3",          "targets none"};
            return "server " + n + " " +
                   (pick(2) ? one(subs) : one({"name ", "plugin "}) + value());
        }
        case 11: {
            static const char *const subs[] = {
                "ipaddr 192.0.2.21", "ipaddr 192.0.2.22", "port 8080",       "protocol udp",
                "ping 5,10",         "agent 7777,5,15",   "tcpopen 80,5,10", "weight 5",
                "offset 7",          "scale 1.5",         "scale 0.1",       "maxagent 100",
                "maxsessions 50",    "trackval 3",        "dsr on",          "loopback enable",
                "ping off",          "script off",        "ipip on"};
            return "target " + n + " " +
                   (pick(2)   ? one(subs)
                    : pick(2) ? one({"name ", "alert ", "upalert "}) + value()
                              : "script \"" + value() + "\"," + num(0, 9) + "," + num(0, 20));
        }
        default: // the lines that follow go into a block, up to its end
            return pick(2) ? "}" : one({"target ", "server "}) + n + " {";
        }
    }
};

// A server's plugin starts at its enable: never here, with random commands.
bool starts_plugin(Daemon &d, const std::string &line) {
    if (line.rfind("enable server", 0) != 0 && line.rfind("commit server", 0) != 0) return false;
    long n = atol(line.c_str() + line.rfind(' ') + 1);
    return n >= 1 && n <= trv::MAX_SERVERS && d.t().cfg.servers[n].plugin[0];
}

// Hundreds of daemons come and go here and in the loader's fuzz target: each
// must give back its descriptors, its fake interfaces' sockets included.
TEST(Writer, DaemonsLeaveNoDescriptorBehind) {
    auto open_fds = [] {
        int n = 0;
        for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/fd"))
            ++n;
        return n;
    };
    int before = open_fds();
    for (int i = 0; i < 20; ++i) {
        Daemon d;
        quiet(d);
        write_file(conf_path(d), "network 1 interface eth0\n");
        trv::load_config(d.t());
    }
    EXPECT_EQ(open_fds(), before);
}

TEST(Writer, RandomConfigurationsReadBack) {
    const uint32_t seed = 20261217;
    RandomConfig gen(seed);
    for (int i = 0; i < 300; ++i) {
        Daemon d;
        quiet(d);
        std::string typed;
        for (const std::string &l : gen.lines(40)) {
            if (starts_plugin(d, l)) continue;
            d.run(l);
            typed += l + "\n";
        }
        std::string saved = written(d);
        std::string again = reload(saved);
        ASSERT_EQ(again, after_first_line(saved))
            << "seed " << seed << ", configuration " << i << ", typed:\n"
            << typed;
    }
}

} // namespace
