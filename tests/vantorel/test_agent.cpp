// The service on loopback with a settable processor and clock: what the
// balancer and an operator see of it, end to end through its sockets.
#include "vantorel/service/agent.hpp"

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>

namespace vantorel {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using asio::ip::udp;

// Binding to port 0 on loopback makes the system pick an unused port, and its number is read back
// before the socket closes on return.
template <typename Socket>
uint16_t free_port() {
    asio::io_context io;
    Socket s(io, typename Socket::endpoint_type(asio::ip::address_v4::loopback(), 0));
    return s.local_endpoint().port();
}

// Returns the whole file as raw bytes; a file that cannot be opened gives nothing to stream, so
// the result is an empty string.
std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class AgentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in this array in place, so after the call the array holds
        // the created directory's path.
        char pattern[] = "/tmp/vantorel-unit-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        platform.directory = dir;
        // Each reading adds `busy_step` of busy time: a steady load.
        platform.processor_times = [this](ProcessorTimes &t) {
            // The reported busy figure is cumulative, so the agent sees a difference of busy_step
            // between successive readings.
            busy += busy_step.load();
            t = {0, busy, 0};
            // hold_after is read in the wait predicate under gate_lock, the same lock release()
            // takes, so its notify cannot slip between the check and the wait.
            std::unique_lock guard(gate_lock);
            ++samples;
            // Holding a reading holds the timer before it writes the file.
            gate.wait_for(guard, std::chrono::seconds(10),
                          [this] { return samples <= hold_after; });
            return true;
        };
        // A fixed time text lets the HTTP test compare each history entry's timestamp exactly.
        platform.local_time_text = [] { return std::string("16.12.2026 18:35:19"); };
        // Tests that change period or the hooks must do so before start_on_free_ports, because the
        // runner is built from this platform there.
        platform.period = std::chrono::milliseconds(20);
    }
    void TearDown() override {
        // Lets any reading held on the gate return before the runner is destroyed.
        release();
        runner.reset();
        fs::remove_all(dir);
    }

    // The temporary stream is flushed and closed at the end of this statement, before any runner
    // reads the file.
    void write_ini(const std::string &text) { std::ofstream(dir / SETTINGS_FILE) << text; }

    void start_on_free_ports() {
        udp_port = free_port<udp::socket>();
        http_port = free_port<tcp::acceptor>();
        // The runner finds this file through platform.directory, which SetUp pointed at the
        // temporary directory.
        write_ini("[Settings]\nPort=" + std::to_string(udp_port) +
                  "\nhttpPort=" + std::to_string(http_port) + "\n");
        runner = std::make_unique<AgentRunner>(platform);
        runner->start();
    }

    // Sends one datagram from a fresh loopback socket and blocks, without a timeout, for a single
    // reply of at most 64 bytes.
    std::vector<uint8_t> query(std::vector<uint8_t> payload) {
        udp::socket s(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
        s.send_to(asio::buffer(payload), udp::endpoint(asio::ip::address_v4::loopback(), udp_port));
        std::vector<uint8_t> reply(64);
        udp::endpoint from;
        size_t n = s.receive_from(asio::buffer(reply), from);
        reply.resize(n);
        return reply;
    }

    // The whole answer to one request, headers and body.
    std::string http(const std::string &request) {
        tcp::socket s(io);
        s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), http_port));
        asio::write(s, asio::buffer(request));
        std::string answer;
        boost::system::error_code ec;
        // Reads until the server closes the connection, so each request must end in a close, and
        // anything but eof fails the test.
        asio::read(s, asio::dynamic_buffer(answer), ec);
        EXPECT_EQ(ec, asio::error::eof);
        return answer;
    }

    void release() {
        std::lock_guard guard(gate_lock);
        // Raising the limit makes every waiting predicate true, so all held readings go on.
        hold_after = INT32_MAX;
        gate.notify_all();
    }

    // Waits, bounded, until the timer has taken `n` more samples.
    void wait_samples(int n) {
        // samples is atomic, so it is polled here without the lock; 500 polls of 10 ms bound the
        // wait to about five seconds.
        int until = samples + n;
        for (int i = 0; i < 500 && samples < until; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_GE(samples, until);
    }

    fs::path dir;
    Platform platform;
    std::atomic<int64_t> busy{0};
    std::atomic<int64_t> busy_step{0};
    std::atomic<int> samples{0};
    std::mutex gate_lock;
    std::condition_variable gate;
    int hold_after = INT32_MAX; // readings past this one wait for release()
    std::unique_ptr<AgentRunner> runner;
    asio::io_context io;
    uint16_t udp_port = 0, http_port = 0;
};

TEST_F(AgentTest, AnswersZeroBeforeTheFirstSample) {
    platform.period = std::chrono::hours(1); // no sample during this part
    start_on_free_ports();
    // The reply echoes the two request bytes and then four zero bytes of load.
    EXPECT_EQ(query({0x00, 0x07}), (std::vector<uint8_t>{0x00, 0x07, 0, 0, 0, 0}));
    EXPECT_EQ(runner->agent().state().value(), 0);
}

TEST_F(AgentTest, RepliesWithTheLoadAndListsTheQueriesNewestFirst) {
    busy_step = 4200000; // 42 % of each second
    platform.period = std::chrono::milliseconds(5);
    start_on_free_ports();
    wait_samples(3);
    // the first sample counts 1, so the average climbs towards 42
    for (int i = 0; i < 500 && runner->agent().state().value() != 42; ++i) wait_samples(1);
    auto reply = query({0x00, 0x07, 0xAA});
    // The extra byte 0xAA is not echoed, and 42 arrives in the last of the four value bytes.
    EXPECT_EQ(reply, (std::vector<uint8_t>{0x00, 0x07, 0, 0, 0, 42}));
    // A one-byte request still gets an answer, or this call would block; its target, 0x01 then an
    // implied 0x00, is listed below as 256.
    query({0x01});

    std::string page =
        http("GET /anything?at=all HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string rule = "---------------------------------<br>";
    std::string tail = " - Return Value: 42<br>16.12.2026 18:35:19<br>" + rule;
    std::string body = page.substr(page.find("\r\n\r\n") + 4);
    EXPECT_EQ(page.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_NE(page.find("Content-Type: text/html"), std::string::npos);
    // The page starts with the newest query, the one-byte one sent last.
    EXPECT_EQ(body.find("Packet from  127.0.0.1:"), 0u) << body;
    EXPECT_NE(body.find("<br>Target: 256" + tail + "Packet from  127.0.0.1:"), std::string::npos)
        << body;
    // The first query, 0x00 0x07, is the oldest entry and ends the page.
    EXPECT_TRUE(body.ends_with("<br>Target: 7" + tail)) << body;

    std::string head = http("HEAD / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(head.substr(0, 17), "HTTP/1.0 200 OK\r\n");
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << "no body after HEAD";
    // HEAD reports the length the GET body had, with no body sent.
    EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size())), std::string::npos);
    // The POST body is sent so the request is complete; the status line repeats the request's
    // HTTP/1.0.
    std::string post = http("POST / HTTP/1.0\r\nContent-Length: 2\r\n\r\nab");
    EXPECT_EQ(post.substr(0, 33), "HTTP/1.0 405 Method Not Allowed\r\n");
}

TEST_F(AgentTest, HistoryFileLivesFromStartToStop) {
    // A stale history file must be replaced at start, not appended to.
    std::ofstream(dir / HISTORY_FILE) << "left by an earlier run\n";
    platform.period = std::chrono::hours(1);
    start_on_free_ports();
    fs::path history = dir / HISTORY_FILE;
    std::string fresh;
    // Before any sample the file holds 180 slots, each -1.
    for (int i = 0; i < 180; ++i) fresh += "-1\n";
    EXPECT_EQ(read_file(history), fresh);
    runner->stop();
    EXPECT_FALSE(fs::exists(history));
}

TEST_F(AgentTest, HistoryFileFollowsTheSamples) {
    busy_step = 5000000;
    hold_after = 3;
    start_on_free_ports();
    // With hold_after 3 the fourth reading waits on the gate, so the file still holds exactly
    // three samples.
    wait_samples(4); // three written, the fourth held
    std::string want;
    for (int i = 0; i < 177; ++i) want += "-1\n";
    EXPECT_EQ(read_file(dir / HISTORY_FILE), want + "1\n50\n50\n");
    // 101 / 3 is 33.67, and the expected 34 shows the average is rounded rather than truncated.
    EXPECT_EQ(runner->agent().state().value(), 34) << "(1 + 50 + 50) / 3";
    // The held reading must be let go before stop.
    release();
    runner->stop();
    EXPECT_FALSE(fs::exists(dir / HISTORY_FILE));
}

TEST_F(AgentTest, FailedStartSaysWhyAndLeavesTheFilesAlone) {
    // Bound on all addresses, this socket keeps its UDP port busy for the first case.
    udp::socket taken(io, udp::endpoint(asio::ip::address_v4::any(), 0));
    http_port = free_port<tcp::acceptor>();
    std::ofstream(dir / HISTORY_FILE) << "another instance's\n";
    const struct {
        std::string ini, error;
    } cases[] = {
        {"[Settings]\nPort=" + std::to_string(taken.local_endpoint().port()) +
             "\nhttpPort=" + std::to_string(http_port) + "\n",
         "cannot listen on UDP port " + std::to_string(taken.local_endpoint().port()) + ": "},
        {"[Settings]\nPort=70000\n", "invalid Port 70000 in trvagent.ini (1 to 65535)"},
    };
    for (const auto &c : cases) {
        write_ini(c.ini);
        AgentRunner r(platform);
        try {
            r.start();
            ADD_FAILURE() << "started with " << c.ini;
        } catch (const StartError &e) {
            EXPECT_EQ(std::string(e.what()).substr(0, c.error.size()), c.error);
        }
        // stop must be callable on a runner whose start threw, and the other instance's history
        // file must survive both the failed start and the stop.
        r.stop();
        EXPECT_EQ(read_file(dir / HISTORY_FILE), "another instance's\n");
    }
}

TEST(Settings, WithoutTheFileBothDefaults) {
    // A directory with no settings file gives port 2000 and HTTP port 8088.
    Settings s = load_settings("/nonexistent-vantorel-directory");
    EXPECT_EQ(s.port, 2000);
    EXPECT_EQ(s.http_port, 8088);
}

} // namespace
} // namespace vantorel
