// The addresses a node announces to its router: which ones it can serve,
// their record in the run directory, and the announcer's lines for a BGP
// speaker as the daemon's state changes, stops and comes back.
#include "farm_fixture.hpp"
#include "trv/common/served_file.hpp"
#include "trv/engine/served.hpp"
#include "trv/engine/targets.hpp"
#include "trv/process/process.hpp"

#include <csignal>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using trv::SERVED_FLAG;
using trv::SERVEDSNAPSHOT;

std::string dotted(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." +
           std::to_string((a >> 8) & 0xff) + "." + std::to_string(a & 0xff);
}

// "a.b.c.d" for a served address, "a.b.c.d-" for one known but not served.
std::vector<std::string> shown(const uint64_t *entries, uint32_t count) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < count; ++i)
        out.push_back(dotted(static_cast<uint32_t>(entries[i])) +
                      (entries[i] & SERVED_FLAG ? "" : "-"));
    return out;
}

// Servers 1 (port 80) and 2 (port 443) share 198.51.100.10, with targets 1
// and 2; server 3 on 198.51.100.20 has target 3 and the backup 4.
class Served : public trv::test::FarmTest {
  protected:
    void SetUp() override {
        FarmTest::SetUp();
        add_server(1, "198.51.100.10", "80", "targets 1");
        add_server(2, "198.51.100.10", "443", "targets 2");
        add_server(3, "198.51.100.20", "80", "targets 3\nbackups 4");
    }
    void add_server(int n, const char *ip, const char *port, const std::string &lines) {
        std::string p = "server " + std::to_string(n) + " ";
        d.run(p + "ipaddr " + ip);
        d.run(p + "port " + port);
        size_t at = 0;
        while (at < lines.size()) {
            size_t end = lines.find('\n', at);
            if (end == std::string::npos) end = lines.size();
            d.run(p + lines.substr(at, end - at));
            at = end + 1;
        }
        d.run("commit server " + std::to_string(n));
    }
    std::vector<std::string> served() {
        uint64_t entries[trv::SERVED_MAX];
        return shown(entries, trv::served_compute(d.t(), entries));
    }
};

struct ServedCase {
    const char *what;
    std::vector<std::string> commands;
    std::vector<int> down;
    std::vector<std::string> want;
};

class ServedCases : public Served, public ::testing::WithParamInterface<ServedCase> {};

TEST_P(ServedCases, FollowServersTargetsAndRole) {
    const ServedCase &c = GetParam();
    for (const auto &line : c.commands) d.run(line);
    for (int n : c.down) set_up(n, false);
    EXPECT_EQ(served(), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServedCases,
    ::testing::Values(
        ServedCase{"all up", {}, {}, {"198.51.100.10", "198.51.100.20"}},
        ServedCase{
            "server disabled", {"disable server 3"}, {}, {"198.51.100.10", "198.51.100.20-"}},
        ServedCase{"unregistered server is unknown",
                   {"disable server 3", "unregister server 3"},
                   {},
                   {"198.51.100.10"}},
        ServedCase{"target down, backup up", {}, {3}, {"198.51.100.10", "198.51.100.20"}},
        ServedCase{"target and backup down", {}, {3, 4}, {"198.51.100.10", "198.51.100.20-"}},
        ServedCase{"target and backup disabled",
                   {"disable target 3", "disable target 4"},
                   {},
                   {"198.51.100.10", "198.51.100.20-"}},
        ServedCase{"soft-disabled targets",
                   {"softdisable target 3,4"},
                   {},
                   {"198.51.100.10", "198.51.100.20-"}},
        ServedCase{"shared address, one server left", {}, {1}, {"198.51.100.10", "198.51.100.20"}},
        ServedCase{"shared address, none left", {}, {1, 2}, {"198.51.100.10-", "198.51.100.20"}},
        ServedCase{"vrrp backup",
                   {"vrrp vrid 7", "vrrp priority 100", "vrrp network 1"},
                   {},
                   {"198.51.100.10-", "198.51.100.20-"}},
        ServedCase{"vrrp master",
                   {"vrrp vrid 7", "vrrp priority 255", "vrrp network 1"},
                   {},
                   {"198.51.100.10", "198.51.100.20"}},
        // a backup whose network is disabled serves, as the dispatcher does
        ServedCase{"vrrp configured, inactive",
                   {"vrrp vrid 7", "vrrp priority 100", "vrrp network 1", "disable network 1"},
                   {},
                   {"198.51.100.10", "198.51.100.20"}}),
    [](const auto &info) {
        std::string n = info.param.what;
        for (char &ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// A limit that every session moves would make the route flap, and a
// withdrawal moves the flows that a node still carries.
TEST_F(Served, LoadLimitsMoveNoRoute) {
    target(3).maxsessions = 1;
    live(3).sessions.add(5);
    d.run("disable target 4");
    ASSERT_FALSE(trv::target_usable(d.t(), 3));
    EXPECT_EQ(served(), (std::vector<std::string>{"198.51.100.10", "198.51.100.20"}));
}

TEST_F(Served, RecordFollowsVerdictsAndRoleBetweenTicks) {
    std::string path = d.dir() + "/trv.served";
    trv::SERVEDRECORD *r = trv::served_file_create(path, 4242);
    ASSERT_NE(r, nullptr);
    d.t().served.record = r;
    SERVEDSNAPSHOT s;
    auto read = [&] {
        EXPECT_TRUE(trv::served_file_read(*r, s));
        return shown(s.entries, s.count);
    };
    trv::served_publish(d.t());
    EXPECT_EQ(read(), (std::vector<std::string>{"198.51.100.10", "198.51.100.20"}));
    EXPECT_EQ(s.pid, 4242);

    // an unchanged state writes nothing
    uint32_t seq = r->seq.load();
    trv::served_publish(d.t());
    EXPECT_EQ(r->seq.load(), seq);

    // a verdict changed by a frame, published by the next pass of the loop
    set_up(3, false);
    set_up(4, false);
    trv::served_publish_if_changed(d.t());
    EXPECT_EQ(read(), (std::vector<std::string>{"198.51.100.10", "198.51.100.20-"}));

    // the role, changed by an advertisement, likewise
    d.run("vrrp vrid 7");
    d.run("vrrp priority 100");
    d.run("vrrp network 1"); // BACKUP, without a publication
    trv::served_publish_if_changed(d.t());
    EXPECT_EQ(read(), (std::vector<std::string>{"198.51.100.10-", "198.51.100.20-"}));

    // a writer caught in the middle: the reader never takes the half
    r->seq.fetch_add(1);
    EXPECT_FALSE(trv::served_file_read(*r, s));
    r->seq.fetch_add(1);

    // the file a reader maps, unprivileged
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(st.st_size, static_cast<off_t>(sizeof(trv::SERVEDRECORD)));
}

// A stand-in daemon: a child process that holds the lock on `path` until
// it is killed.
pid_t lock_in_child(const std::string &path) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t child = fork();
    if (child == 0) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
        if (fd < 0 || lockf(fd, F_TLOCK, 0) != 0) _exit(1);
        if (write(ready[1], "x", 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    char c;
    bool locked = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    close(ready[1]);
    return locked ? child : -1;
}

class RunDir : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(mkdtemp(dir), nullptr);
        lock = std::string(dir) + "/trv.lock";
        record = std::string(dir) + "/trv.served";
    }
    void TearDown() override {
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        unlink(lock.c_str());
        unlink(record.c_str());
        rmdir(dir);
    }
    void kill_daemon() {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        child = -1;
    }
    char dir[32] = "/tmp/trv-rundir-XXXXXX";
    std::string lock, record;
    pid_t child = -1;
};

TEST_F(RunDir, LockHolderIsNamedUntilItDies) {
    EXPECT_EQ(trv::lock_holder(lock), -1); // no file yet
    child = lock_in_child(lock);
    ASSERT_GT(child, 0);
    EXPECT_EQ(trv::lock_holder(lock), child);
    pid_t was = child;
    kill_daemon();
    EXPECT_EQ(trv::lock_holder(lock), 0) << was; // released by the kernel at once
}

// Only the record of the daemon that holds the lock is live: not one that a
// dead daemon left, not one whose daemon died since.
TEST_F(RunDir, OnlyTheRunningDaemonsRecordIsLive) {
    trv::SERVEDSOURCE source(lock, record);
    source.report = false;
    SERVEDSNAPSHOT s;
    EXPECT_FALSE(source.read(s)); // nothing at all

    child = lock_in_child(lock);
    ASSERT_GT(child, 0);
    EXPECT_FALSE(source.read(s)); // a daemon, no record yet

    const uint64_t served[] = {0xc0000210 | SERVED_FLAG}; // 192.0.2.16
    trv::SERVEDRECORD *stale = trv::served_file_create(record, child + 100000);
    ASSERT_NE(stale, nullptr);
    trv::served_file_write(*stale, served, 1);
    EXPECT_FALSE(source.read(s)); // left by a daemon that is gone
    EXPECT_EQ(s.count, 1u);       // what it held is known all the same

    trv::SERVEDRECORD *own = trv::served_file_create(record, child);
    ASSERT_NE(own, nullptr);
    EXPECT_TRUE(source.read(s)); // mapped anew: the running daemon's, empty
    EXPECT_EQ(s.count, 0u);
    trv::served_file_write(*own, served, 1);
    ASSERT_TRUE(source.read(s));
    EXPECT_EQ(shown(s.entries, s.count), std::vector<std::string>{"192.0.2.16"});

    kill_daemon();
    EXPECT_FALSE(source.read(s)); // its record stays, its lock does not
    munmap(stale, sizeof *stale);
    munmap(own, sizeof *own);
}

// The loop against a scripted daemon: each look takes the next state.
TEST(AnnounceLoop, FollowsTheDaemonUntilInputEnds) {
    constexpr uint32_t A = 0xc6336410, B = 0xc6336414; // 198.51.100.16 and .20
    struct State {
        bool live;
        std::vector<uint64_t> entries;
    };
    std::vector<State> script = {
        {false, {}}, // no daemon, no record
        // a dead daemon's record: an announcer before this one may have
        // left its routes
        {false, {A | SERVED_FLAG, B}},
        {true, {A | SERVED_FLAG, B}},
        {true, {A | SERVED_FLAG, B}},
        {true, {A | SERVED_FLAG, B | SERVED_FLAG}},
        {false, {A | SERVED_FLAG, B | SERVED_FLAG}}, // the daemon died
        {false, {}},
        {true, {A, B | SERVED_FLAG}}, // back, serving B only
    };
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(write(in[1], "done\n", 5), 5); // the speaker's acknowledgements are read and dropped
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    size_t look = 0;
    int rc = trv::announce_loop(
        in[0], out,
        [&](SERVEDSNAPSHOT &s) {
            const State &now = script[std::min(look, script.size() - 1)];
            if (++look == script.size()) close(in[1]); // the speaker goes away
            s.count = static_cast<uint32_t>(now.entries.size());
            std::copy(now.entries.begin(), now.entries.end(), s.entries);
            return now.live;
        },
        1);
    fclose(out);
    close(in[0]);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(look, script.size());
    EXPECT_EQ(std::string(text), "withdraw route 198.51.100.16/32 next-hop self\n"
                                 "withdraw route 198.51.100.20/32 next-hop self\n"
                                 "announce route 198.51.100.16/32 next-hop self\n"
                                 "announce route 198.51.100.20/32 next-hop self\n"
                                 "withdraw route 198.51.100.16/32 next-hop self\n"
                                 "withdraw route 198.51.100.20/32 next-hop self\n"
                                 "announce route 198.51.100.20/32 next-hop self\n");
    free(text);
}

} // namespace
