// The data path on several workers: what each worker owns, what the main
// thread sums over them, and where the VRRP peer's copies go.
#include "farm_fixture.hpp"
#include "trv/engine/interfaces.hpp"
#include "trv/engine/nat.hpp"
#include "trv/engine/sessions.hpp"
#include "trv/engine/steer.hpp"
#include "trv/engine/workers.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using trv::test::Bytes;
using trv::test::FrameBuilder;

namespace {

class Workers : public trv::test::FarmTest {
  protected:
    void SetUp() override {
        FarmTest::SetUp();
        for (const char *line : {"server 1 ipaddr 198.51.100.10", "server 1 port 80",
                                 "server 1 protocol tcp", "server 1 targets 1,2",
                                 "commit server 1"})
            d.run(line); // commit warns of the targets without health checks
        d.run("set workers 2"); // the main loop acts on it; here the test does
        ASSERT_TRUE(trv::workers_set(d.t(), 2));
        ASSERT_EQ(d.t().wk.list.size(), 1u);
        // The fake interfaces are no packet sockets and form no fanout
        // group: the worker gets socketpairs of its own in the same slots.
        for (int slot : {eth1, eth2}) {
            int sv[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
            trv::WorkersParked parked(d.t());
            trv::INTERFACE &s = worker().ifs.slots[slot];
            s.kind = trv::IF_NETWORK;
            s.fd = sv[0];
            snprintf(s.name, sizeof s.name, "%s", d.t().ifs.slots[slot].name);
            if (slot >= worker().ifs.count) worker().ifs.count = slot + 1;
            fds.push_back(sv[1]);
        }
        trv::workers_sync(d.t());
    }
    void TearDown() override {
        trv::workers_set(d.t(), 1);
        for (int fd : fds) close(fd);
    }
    trv::EngineState &worker() { return d.t().wk.list.front()->e; }
    static Bytes syn(const std::string &client) {
        return FrameBuilder()
            .eth("06:00:c6:33:64:0a", "02:00:00:00:00:50")
            .ip(client.c_str(), "198.51.100.10")
            .tcp(40000, 80)
            .build();
    }
    // A client frame handled by `e` as its worker would, while the workers
    // wait: the test stands in for the main thread.
    void frame(trv::EngineState &e, const std::string &client) {
        Bytes f = syn(client);
        trv::WorkersParked parked(d.t());
        trv::dispatch(e, eth1, f.data(), static_cast<int>(f.size()));
        trv::if_flush(e);
    }
    std::vector<int> fds;
};

TEST_F(Workers, ShowSumsEveryWorkersCountersAndTables) {
    trv::workers_fold(d.t());
    uint64_t out_before = trv::if_sums(d.t(), eth2).frames_out;
    frame(d.t(), "198.51.100.50");
    frame(worker(), "198.51.100.51");
    frame(worker(), "198.51.100.52");
    // A frame no step takes on the worker: too short for Ethernet.
    {
        trv::WorkersParked parked(d.t());
        unsigned char runt[8] = {};
        trv::dispatch(worker(), eth1, runt, sizeof runt);
    }
    std::string sessions = d.out("show sessions");
    EXPECT_EQ(sessions.substr(0, sessions.find('\n')), "  3 sessions");
    for (const char *client : {"198.51.100.50", "198.51.100.51", "198.51.100.52"})
        EXPECT_NE(sessions.find(client), std::string::npos) << client;
    EXPECT_NE(d.out("show stinfo").find("current number of sessions: 3"), std::string::npos);

    trv::workers_fold(d.t()); // as before every command
    trv::TARGETSUMS one = trv::target_sums(d.t(), 1), two = trv::target_sums(d.t(), 2);
    EXPECT_EQ(one.sessions + two.sessions, 3u);
    EXPECT_EQ(one.psent + two.psent, 3u);
    EXPECT_EQ(trv::sessions_sum(d.t()), 3);
    EXPECT_EQ(trv::server_sessions_sum(d.t(), 1), 3u);
    EXPECT_EQ(trv::if_sums(d.t(), eth2).frames_out - out_before, 3u);
    EXPECT_NE(d.out("show drops").find("1"), std::string::npos);
    EXPECT_NE(d.out("show target 1").find("psent"), std::string::npos);

    std::string shares = d.out("show workers");
    EXPECT_NE(shares.find("  2 workers\n"), std::string::npos) << shares;
    EXPECT_NE(shares.find("\n       0 "), std::string::npos) << shares;
    EXPECT_NE(shares.find("\n       1 "), std::string::npos) << shares;
}

TEST_F(Workers, EndedWorkersLeaveTheirCountsButTakeTheirSessions) {
    frame(worker(), "198.51.100.51");
    trv::workers_fold(d.t());
    uint64_t sent = trv::target_sums(d.t(), 1).psent + trv::target_sums(d.t(), 2).psent;
    ASSERT_EQ(sent, 1u);
    trv::workers_set(d.t(), 1);
    EXPECT_EQ(d.t().wk.count, 1);
    EXPECT_EQ(trv::target_sums(d.t(), 1).psent + trv::target_sums(d.t(), 2).psent, sent);
    EXPECT_EQ(trv::sessions_sum(d.t()), 0);
    EXPECT_EQ(d.out("show sessions"), "  0 sessions\n");
}

// The VRRP peer's copy of a session goes to the worker the client's frames
// are steered to, which the steering program's twin says.
TEST_F(Workers, PeerCopiesLandWithTheWorkerTheirFramesReach) {
    trv::STEERPLAN plan;
    std::string why;
    ASSERT_TRUE(trv::steer_plan(d.t().cfg, plan, why)) << why;
    plan.workers = 2;
    plan.seed = static_cast<uint32_t>(d.t().params.get(trv::P_HASHSEED));
    int on[2] = {};
    for (int i = 0; i < 16; ++i) {
        std::string client = "198.51.100." + std::to_string(60 + i);
        Bytes f = syn(client);
        int owner = trv::steer_worker(plan, f.data(), static_cast<int>(f.size()));
        trv::workers_take_session(d.t(), trv::test::ip4(client.c_str()), 0, 1, 1, 600);
        ++on[owner];
        trv::EngineState &e = owner == 0 ? static_cast<trv::EngineState &>(d.t()) : worker();
        // The worker takes its orders at its next turn.
        bool found = false;
        for (int k = 0; k < 200 && !found; ++k) {
            {
                trv::WorkersParked parked(d.t());
                found = trv::st_lookup_server(e, e.sessions, trv::test::ip4(client.c_str()), 0,
                                              1) != nullptr;
            }
            if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(found) << client << " on worker " << owner;
    }
    EXPECT_GT(on[0], 0);
    EXPECT_GT(on[1], 0);
}

struct PortShare {
    int index, count;
};

class NatPorts : public ::testing::TestWithParam<PortShare> {};

// Each worker gives out only the outside ports whose answers the program
// steers back to it.
TEST_P(NatPorts, EachWorkerGivesOutItsOwnShare) {
    const PortShare c = GetParam();
    trv::test::Daemon d;
    trv::nat_create_tables(d.t());
    d.t().wk.index = c.index;
    d.t().wk.count = c.count;
    for (int i = 0; i < 50; ++i) {
        trv::NATENTRY *e = trv::nat_create(d.t(), d.t().nat_tcp, trv::test::ip4("10.0.0.5"),
                                           htons(static_cast<uint16_t>(1000 + i)));
        ASSERT_NE(e, nullptr);
        int port = ntohs(e->oport);
        EXPECT_EQ(trv::steer_nat_port_owner(port, c.count), c.index) << port;
    }
}

INSTANTIATE_TEST_SUITE_P(Shares, NatPorts,
                         ::testing::Values(PortShare{0, 1}, PortShare{0, 2}, PortShare{1, 2},
                                           PortShare{2, 3}, PortShare{63, 64}));

} // namespace
