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
    for (trv::TARGET &g : d.t().cfg.targets) g.checks_started = 1;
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

} // namespace
