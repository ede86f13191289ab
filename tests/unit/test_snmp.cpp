// The SNMP subtree: objects, walk order, request parsing and the exchange
// between a front-end and the daemon's SNMP thread over the pipes.
#include "fixture.hpp"

#include "trv/common/process_exit.hpp"
#include "trv/process/process.hpp"
#include "trv/snmp/snmp.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using trv::SNMPOID;
using trv::test::Daemon;

const std::string ROOT = ".1.3.6.1.4.1.48213.1";

// Two interface slots, networks 2 and 5, server 3 with targets 1 and 2
// (target 2 also its backup), targets 1 (enabled) and 2 (registered only).
class Snmp : public ::testing::Test {
  protected:
    void SetUp() override {
        // Enabled targets would start check threads that outlive the daemon.
        for (trv::TARGETHEALTH &c : d.t().checks) c.started = true;
        d.t().set.release_major = 1;
        d.t().set.release_minor = 896;
        d.fake_interface("eth0");
        d.fake_interface("eth1");
        for (const char *l : {"hostname lb-a",
                              "network 2 name two",
                              "network 2 addr 192.0.2.0",
                              "network 2 mask 255.255.255.0",
                              "network 2 interfaces eth0,eth1",
                              "register network 2",
                              "network 5 addr 198.51.100.0",
                              "register network 5",
                              "target 1 ipaddr 192.0.2.21",
                              "target 1 port 8080",
                              "target 1 offset 5",
                              "target 1 scale 2.5",
                              "target 2 ipaddr 192.0.2.22",
                              "register targets 1,2",
                              "enable target 1",
                              "server 3 ipaddr 192.0.2.10",
                              "server 3 port 80",
                              "server 3 targets 1,2",
                              "server 3 backup 2",
                              "register server 3"})
            d.run(l);
        publish();
    }
    void publish() { trv::snmp_refresh(d.t()); }
    std::string ask(const std::string &request) {
        char answer[trv::SNMP_READ_MAX];
        size_t n = trv::snmp_answer(d.t(), d.t().snmp, request.data(), request.size(), answer);
        return std::string(answer, n);
    }
    std::string get(SNMPOID o) { return ask(request('g', o)); }
    std::string next(SNMPOID o) { return ask(request('n', o)); }
    static std::string request(char letter, SNMPOID o) {
        char r[trv::SNMP_REQUEST_LEN + 1];
        trv::snmp_format_request(letter, o, r);
        return r;
    }
    static std::string answer(const std::string &oid, const char *type, const std::string &v) {
        return ROOT + oid + "\n" + type + "\n" + v + "\n";
    }

    Daemon d;
};

TEST_F(Snmp, WalkOrder) {
    struct Case {
        SNMPOID from;
        SNMPOID to; // group 0: no next object
    };
    // clang-format off: one step a line
    const Case cases[] = {
        {{0, 0, 0}, {1, 0, 0}}, // the subtree itself: the release
        {{1, 0, 0}, {5, 0, 0}},
        {{3, 0, 0}, {5, 0, 0}},
        {{6, 0, 0}, {7, 0, 0}},
        {{6, 0, 1}, {7, 0, 0}},   // a scalar's .0 lies after the scalar
        {{25, 0, 0}, {40, 1, 1}}, // two slots in use: the interface table
        {{40, 1, 1}, {40, 2, 1}}, // slot 1 is the last row
        {{40, 8, 1}, {50, 1, 2}},
        {{50, 1, 2}, {50, 1, 5}},
        {{50, 1, 5}, {50, 2, 2}},
        {{50, 8, 5}, {60, 1, 3}},
        {{60, 18, 3}, {70, 1, 1}},
        {{70, 1, 1}, {70, 1, 2}},
        {{70, 1, 2}, {70, 2, 1}},
        {{70, 36, 2}, {80, 1, 1}},
        {{80, 1, 27}, {80, 2, 1}},
        {{80, 5, 26}, {80, 5, 27}},
        {{80, 5, 27}, {0, 0, 0}}, // the end of the subtree
        {{81, 0, 0}, {0, 0, 0}},
        // Walks that start at a table, a column past the last or between
        // groups go on with the next object in OID order.
        {{70, 0, 0}, {70, 1, 1}},
        {{50, 9, 1}, {60, 1, 3}},
        {{40, 9, 0}, {50, 1, 2}},
        {{30, 0, 0}, {40, 1, 1}},
        {{65, 2, 2}, {70, 1, 1}},
        {{9999, 9999, 9999}, {0, 0, 0}},
    };
    // clang-format on
    for (const Case &c : cases) {
        SNMPOID to{};
        bool found = trv::snmp_next_object(d.t().snmp, c.from, to);
        SCOPED_TRACE(testing::Message()
                     << c.from.group << "." << c.from.column << "." << c.from.row);
        EXPECT_EQ(found, c.to.group != 0);
        if (found) {
            EXPECT_EQ(to.group, c.to.group);
            EXPECT_EQ(to.column, c.to.column);
            EXPECT_EQ(to.row, c.to.row);
        }
    }
}

TEST_F(Snmp, AWalkWithoutInterfacesStartsAtTheFirstTable) {
    d.t().ifs.count = 1; // the control pipe alone
    d.run("unregister network 2");
    d.run("unregister network 5");
    publish();
    EXPECT_EQ(next({25, 0, 0}), answer(".60.1.3", "integer", "3"));
    EXPECT_EQ(next({40, 8, 0}), answer(".60.1.3", "integer", "3"));
    d.run("unregister server 3");
    d.run("disable target 1");
    d.run("unregister targets 1,2");
    publish();
    EXPECT_EQ(next({25, 0, 0}), answer(".80.1.1", "string", "sendprobes"));
}

TEST_F(Snmp, Answers) {
    trv::TARGETRUN &t1 = d.t().trun[1];
    t1.sessions.set(4);
    t1.psent.set((1ull << 32) + 7); // 64-bit counters show their low 32 bits
    d.t().trun[2].sessions.set(3);
    d.t().trun[2].bsent.set(100);
    struct Case {
        char letter;
        SNMPOID oid;
        std::string expected;
    };
    const std::string none = "\n";
    const Case cases[] = {
        {'n', {0, 0, 0}, answer(".1", "string", "1.896")},
        {'g', {5, 0, 0}, answer(".5", "string", "lb-a")},
        {'g', {5, 3, 0}, answer(".5.3", "string", "lb-a")}, // named as asked
        {'g', {8, 0, 0}, answer(".8", "string", "")},
        {'g', {2, 0, 0}, none},
        {'g', {10, 0, 0}, answer(".10", "ipaddress", "0.0.0.0")},
        {'g', {16, 0, 0}, answer(".16", "integer", "0")},
        {'g', {21, 0, 0}, answer(".21", "integer", "0")},
        {'g', {40, 2, 1}, answer(".40.2.1", "string", "eth1")},
        {'g', {40, 2, 2}, none},
        {'g', {40, 0, 1}, none}, // column 0 of a table
        {'g', {50, 8, 2}, answer(".50.8.2", "string", "eth0,eth1")},
        {'g', {50, 5, 2}, answer(".50.5.2", "ipaddress", "255.255.255.0")},
        {'g', {50, 1, 3}, none},
        {'g', {60, 5, 3}, answer(".60.5.3", "integer", "80")},
        {'g', {60, 11, 3}, answer(".60.11.3", "string", "1,2")},
        {'g', {60, 12, 3}, answer(".60.12.3", "string", "2")},
        {'g', {60, 13, 3}, answer(".60.13.3", "gauge", "7")}, // target 2 once
        {'g', {60, 17, 3}, answer(".60.17.3", "integer", "100")},
        {'g', {70, 2, 1}, answer(".70.2.1", "integer", "1")}, // enabled, down
        {'g', {70, 2, 2}, answer(".70.2.2", "integer", "0")}, // registered only
        {'g', {70, 2, 3}, none},                              // not registered
        {'g', {70, 5, 1}, answer(".70.5.1", "integer", "8080")},
        {'g', {70, 13, 1}, answer(".70.13.1", "integer", "5")},
        {'g', {70, 14, 1}, answer(".70.14.1", "string", "2.5")},
        {'g', {70, 25, 1}, answer(".70.25.1", "gauge", "4")},
        {'g', {70, 26, 1}, answer(".70.26.1", "counter", "7")},
        {'g', {70, 34, 1}, answer(".70.34.1", "gauge", "1")},
        {'g', {70, 37, 1}, none},
        {'g', {80, 1, 10}, answer(".80.1.10", "string", "ipforwarding")},
        {'g', {80, 3, 10}, answer(".80.3.10", "integer", "1")},
        {'g', {80, 2, 11}, answer(".80.2.11", "integer", "10")},
        {'g', {80, 4, 6}, answer(".80.4.6", "integer", "30000")},
        {'g', {80, 1, 27}, answer(".80.1.27", "string", "sessionmax")},
        {'g', {80, 1, 28}, none},
        {'n', {80, 5, 27}, none},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(request(c.letter, c.oid));
        EXPECT_EQ(ask(request(c.letter, c.oid)), c.expected);
    }
    // What the main thread changes reaches the answers once published.
    d.run("set ipforwarding 1");
    EXPECT_EQ(get({80, 5, 10}), answer(".80.5.10", "integer", "1"));
    d.run("hostname lb-b");
    EXPECT_EQ(get({5, 0, 0}), answer(".5", "string", "lb-a"));
    publish();
    EXPECT_EQ(get({5, 0, 0}), answer(".5", "string", "lb-b"));
}

TEST_F(Snmp, LongValuesAndBadRequests) {
    trv::SNMPIF &slot = d.t().snmp.view.ifs[1];
    memset(slot.dump_directory, 'x', 507);
    slot.dump_directory[507] = '\0';
    EXPECT_EQ(get({40, 3, 1}), "\n"); // "string" and 507 characters
    slot.dump_directory[506] = '\0';
    EXPECT_EQ(get({40, 3, 1}), answer(".40.3.1", "string", std::string(506, 'x')));

    EXPECT_EQ(ask("g0001:0000"), "\n");
    EXPECT_EQ(ask("g"), "\n");
    EXPECT_EQ(ask(""), "\n");
    EXPECT_EQ(ask("x0001:0000:0000"), ""); // neither get nor get-next: no answer
    EXPECT_EQ(ask("g-001:-001:-001"), "\n");
    EXPECT_EQ(ask("n-001:0000:0000"), "\n");
    EXPECT_EQ(ask("g0001:0000:0000trailing"), answer(".1", "string", "1.896"));
}

TEST(SnmpOid, Parse) {
    struct Case {
        const char *text;
        bool ok;
        SNMPOID oid;
    };
    // clang-format off: one text a line
    const Case cases[] = {
        {".1.3.6.1.4.1.48213.1", true, {0, 0, 0}},
        {".1.3.6.1.4.1.48213.1.6.0", true, {6, 0, 0}},
        {".1.3.6.1.4.1.48213.1.70.36.1024", true, {70, 36, 1024}},
        {".1.3.6.1.4.1.48213.1.012.7", true, {12, 7, 0}},
        {".1.3.6.1.4.1.48213.1.99999.4294967296", true, {9999, 9999, 0}},
        {".1.3.6.1.4.1.48213.1.1.2.3.4", false, {}}, // 12 components
        {".1.3.6.1.4.1.48214.1.1", false, {}},       // another enterprise
        {".1.3.6.1.4.1.48213.2", false, {}},
        {".1.3.6.1.4.1.48213", false, {}},
        {"1.3.6.1.4.1.48213.1", false, {}},
        {".1.3.6.1.4.1.48213.1.", false, {}},
        {".1.3.6.1.4.1.48213.1..2", false, {}},
        {".1.3.6.1.4.1.48213.1.-2", false, {}},
        {".1.3.6.1.4.1.48213.1.2x", false, {}},
        {"", false, {}},
    };
    // clang-format on
    for (const Case &c : cases) {
        SNMPOID o{-1, -1, -1};
        EXPECT_EQ(trv::snmp_parse_oid(c.text, o), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(o.group, c.oid.group) << c.text;
            EXPECT_EQ(o.column, c.oid.column) << c.text;
            EXPECT_EQ(o.row, c.oid.row) << c.text;
        }
    }
    char r[trv::SNMP_REQUEST_LEN + 1];
    trv::snmp_format_request('n', {9999, 36, 1024}, r);
    EXPECT_STREQ(r, "n9999:0036:1024");
}

// The front-end and the daemon's thread over the real pipes, while the main
// thread keeps publishing.
class SnmpPipes : public Snmp {
  protected:
    std::string frontend(char letter, const char *oid_text, int *code = nullptr) {
        SNMPOID o;
        EXPECT_TRUE(trv::snmp_parse_oid(oid_text, o));
        FILE *f = tmpfile();
        int rc = trv::snmp_frontend(d.t(), letter, o, f);
        if (code) *code = rc;
        std::string text(4096, '\0');
        rewind(f);
        text.resize(fread(text.data(), 1, text.size(), f));
        fclose(f);
        return text;
    }
    std::string path(const char *name) { return trv::instance_path(d.t(), d.dir(), name); }
};

TEST_F(SnmpPipes, ExchangeWithTheThread) {
    trv::snmp_open_pipes(d.t(), d.t().snmp);
    struct stat st;
    ASSERT_EQ(stat(path("trv.snmp%s.in").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    trv::snmp_thread_start(d.t(), d.t().snmp);

    std::atomic<bool> done{false};
    std::thread main_thread([&] {
        while (!done) publish();
    });
    int code = -1;
    EXPECT_EQ(frontend('n', ".1.3.6.1.4.1.48213.1", &code), answer(".1", "string", "1.896"));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(frontend('g', ".1.3.6.1.4.1.48213.1.6.0"), answer(".6", "timeticks", "0"));
    EXPECT_EQ(frontend('g', ".1.3.6.1.4.1.48213.1.70.3.9", &code), ""); // no object
    EXPECT_EQ(code, 0);
    // Anyone may write into the request pipe: a request far too long is
    // dropped, and the thread goes on answering.
    {
        int fd = open(path("trv.snmp%s.in").c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        std::string junk(2000, 'n');
        EXPECT_EQ(write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
        close(fd);
        usleep(300'000); // the thread takes it before the next request
    }
    EXPECT_EQ(frontend('g', ".1.3.6.1.4.1.48213.1.6.0"), answer(".6", "timeticks", "0"));
    // A whole walk, each answer the next request.
    std::string oid = ROOT;
    int objects = 0;
    for (; objects < 1000; ++objects) {
        std::string a = frontend('n', oid.c_str());
        if (a.empty()) break;
        oid = a.substr(0, a.find('\n'));
    }
    EXPECT_EQ(oid, ROOT + ".80.5.27");
    // 22 scalars, a slot of 8 columns, 2 networks, a server, 2 targets, 27 parameters
    EXPECT_EQ(objects, 22 + 8 + 2 * 8 + 18 + 2 * 36 + 27 * 5);
    done = true;
    main_thread.join();
}

TEST_F(SnmpPipes, NoDaemonNoWait) {
    int code = -1;
    // No pipes at all.
    EXPECT_EQ(frontend('g', ".1.3.6.1.4.1.48213.1.1", &code), "");
    EXPECT_EQ(code, 69);
    // Pipes that nobody reads: the front-end gives up within its bound and
    // takes its request back.
    ASSERT_EQ(mkfifo(path("trv.snmp%s.in").c_str(), 0666), 0);
    ASSERT_EQ(mkfifo(path("trv.snmp%s.out").c_str(), 0644), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(frontend('g', ".1.3.6.1.4.1.48213.1.1", &code), "");
    EXPECT_EQ(code, 75);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    int fd = open(path("trv.snmp%s.in").c_str(), O_RDWR | O_NONBLOCK);
    char buf[64];
    EXPECT_EQ(read(fd, buf, sizeof buf), -1);
    close(fd);
}

TEST_F(SnmpPipes, PersistentProtocol) {
    trv::snmp_open_pipes(d.t(), d.t().snmp);
    trv::snmp_thread_start(d.t(), d.t().snmp);
    const std::string input = "PING\nget\n.1.3.6.1.4.1.48213.1.5\ngetnext\n"
                              ".1.3.6.1.4.1.48213.1.80.5.27\nget\n.1.3.6.1.4.1.9.1\n"
                              "set\n.1.3.6.1.4.1.48213.1.5\nstring x\ngetnext\n"
                              ".1.3.6.1.4.1.48213.1.80.5.26\n\nPING\n";
    FILE *in = fmemopen(const_cast<char *>(input.data()), input.size(), "r");
    FILE *out = tmpfile();
    trv::snmp_persist(
        d.t(), in, out, [](void *) { return true; }, nullptr);
    std::string text(4096, '\0');
    rewind(out);
    text.resize(fread(text.data(), 1, text.size(), out));
    fclose(in);
    fclose(out);
    EXPECT_EQ(text, "PONG\n" + answer(".5", "string", "lb-a") + "NONE\nNONE\nnot-writable\n" +
                        answer(".80.5.27", "integer", "33554432")); // ends at the empty line
}

} // namespace
