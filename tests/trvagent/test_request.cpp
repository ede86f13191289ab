/*
 * Tests run_request, the client side. It sends the target id to a peer and prints the reply's
 * text, or "*timeout*", to out. A failed send returns 71. The fixture pairs a client socket with a
 * peer socket. The peer answers either from a scripted thread or from serve_one, the agent's own
 * one-datagram server.
 */
#include "capture.hpp"
#include "trvagent/request.hpp"
#include "trvagent/server.hpp"

#include <future>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace trvagent {
namespace {

using Bytes = std::vector<uint8_t>;

struct RequestFixture : ::testing::Test {
    test::LoopbackSocket client, peer;
    test::Capture out, err;

    int request(uint16_t target, int timeout_ms = REQUEST_TIMEOUT_MS) {
        return run_request(client.fd, peer.address, target, timeout_ms, out.file(), err.file());
    }
};

TEST_F(RequestFixture, PrintsWhatThePeerAnswers) {
    const struct {
        Bytes reply;
        std::string line;
    } cases[] = {
        {{0x00, 0x05, 0x00, 0x00, 0x01, 0x2C}, "target id: 5 value: 300\n"},
        {{0x00, 0x05, 0xFF, 0xFF, 0xFF, 0xFB}, "target id: 5 value: 4294967291\n"},
        {{0x00, 0x05, 0x00}, "invalid length 3 returned\n"},
        {{}, "invalid length 0 returned\n"},
        {Bytes(100, 0), "invalid length 64 returned\n"}, // cut to the receive buffer
    };
    for (const auto &c : cases) {
        // The peer answers on another thread, because run_request blocks until it gets a reply.
        // The thread hands back the query it received.
        auto answer = std::async(std::launch::async, [&] {
            uint8_t query[16];
            sockaddr_in from{};
            ssize_t n = peer.receive(query, sizeof query, &from);
            if (n > 0) peer.send_to(from, c.reply.data(), c.reply.size());
            return Bytes(query, query + (n < 0 ? 0 : n));
        });
        test::Capture line;
        EXPECT_EQ(
            run_request(client.fd, peer.address, 5, REQUEST_TIMEOUT_MS, line.file(), err.file()),
            0);
        // Target 5 goes out as the two big-endian bytes 0x00 0x05 and nothing more.
        EXPECT_EQ(answer.get(), (Bytes{0x00, 0x05})) << "the query is the identifier alone";
        EXPECT_EQ(line.text(), c.line);
    }
    EXPECT_EQ(err.text(), "");
}

TEST_F(RequestFixture, SilentPeerIsATimeoutWithStatusZero) {
    // After 50 ms of silence there is a timeout line, and the status is still 0.
    EXPECT_EQ(request(1, 50), 0);
    EXPECT_EQ(out.text(), "*timeout*\n");
    EXPECT_EQ(err.text(), "");
}

TEST_F(RequestFixture, GetsTheIdentifierBackFromALiveAgent) {
    class Fixed : public ValueSource {
      public:
        int value(int32_t &out) override {
            out = 42;
            return 0;
        }
    } source;
    auto served =
        std::async(std::launch::async, [&] { return serve_one(peer.fd, source, nullptr); });
    EXPECT_EQ(request(5), 0);
    EXPECT_EQ(served.get(), 0);
    EXPECT_EQ(out.text(), "target id: 5 value: 42\n");
}

TEST_F(RequestFixture, FailedSendIsAnOperatingSystemError) {
    sockaddr_in nowhere = peer.address;
    nowhere.sin_port = 0; // no datagram can go to port 0
    // A refused sendto gives status 71 and a message that starts with "sendto: ". rfind at
    // position 0 tests that prefix.
    EXPECT_EQ(run_request(client.fd, nowhere, 1, 50, out.file(), err.file()), 71);
    EXPECT_EQ(err.text().rfind("sendto: ", 0), 0u) << err.text();
    EXPECT_EQ(out.text(), "");
}

} // namespace
} // namespace trvagent
