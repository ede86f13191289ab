/*
 * Tests the reply format and the agent's server loop. A reply is six bytes: the query's first two
 * bytes, zero when the query is shorter, then the value as a 32-bit big-endian number. reply_text
 * accepts exactly six bytes and prints the value unsigned. serve_one receives one datagram, asks a
 * ValueSource for the value and answers. serve keeps doing so until the source fails, and returns
 * that status. exchange sends from the balancer socket, runs serve_one on the agent and reads back
 * what came.
 */
#include "capture.hpp"
#include "trvagent/protocol.hpp"
#include "trvagent/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <vector>

namespace trvagent {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Protocol, ReplyCopiesTheIdentifierAndCarriesTheValueBigEndian) {
    const struct {
        Bytes query;
        int32_t value;
        Bytes want;
    } cases[] = {
        {{0x01, 0x2C}, 300, {0x01, 0x2C, 0x00, 0x00, 0x01, 0x2C}},
        {{0xFF, 0xFF, 0xAA}, -5, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFB}},
        {{0x00, 0x05, 1, 2, 3, 4, 5, 6}, INT32_MAX, {0x00, 0x05, 0x7F, 0xFF, 0xFF, 0xFF}},
        {{0x7F}, 1, {0x00, 0x00, 0x00, 0x00, 0x00, 0x01}},
        {{}, INT32_MIN, {0x00, 0x00, 0x80, 0x00, 0x00, 0x00}},
    };
    for (const auto &c : cases) {
        // The 0xEE fill shows up in the result if build_reply leaves any byte unwritten.
        Bytes reply(REPLY_LEN, 0xEE);
        build_reply(c.query.data(), c.query.size(), c.value, reply.data());
        EXPECT_EQ(reply, c.want) << c.query.size() << " byte query, value " << c.value;
    }
}

TEST(Protocol, ReplyTextDecodesUnsignedOrNamesTheLength) {
    const uint8_t reply[] = {0x00, 0x05, 0xFF, 0xFF, 0xFF, 0xFB, 0x99};
    // Six bytes are required exactly: seven are refused even though the first six are valid.
    // 0xFFFFFFFB prints as 4294967291, not -5.
    EXPECT_EQ(reply_text(reply, 6), "target id: 5 value: 4294967291\n");
    EXPECT_EQ(reply_text(reply, 3), "invalid length 3 returned\n");
    EXPECT_EQ(reply_text(reply, 7), "invalid length 7 returned\n");
    EXPECT_EQ(reply_text(reply, 0), "invalid length 0 returned\n");
}

// Hands out 100, 101, ... so that every reply shows which query it answers.
class CountingSource : public ValueSource {
  public:
    int value(int32_t &out) override {
        // Post-increment, so the first value handed out is 100.
        out = next_++;
        return 0;
    }

  private:
    int32_t next_ = 100;
};

class FailingSource : public ValueSource {
  public:
    int value(int32_t &) override { return 71; }
};

struct ServerFixture : ::testing::Test {
    test::LoopbackSocket agent, balancer;

    // Sends one datagram, lets the agent answer and returns the reply.
    Bytes exchange(const Bytes &query, ValueSource &source, FILE *debug = nullptr,
                   int *status = nullptr) {
        balancer.send_to(agent.address, query.data(), query.size());
        int s = serve_one(agent.fd, source, debug);
        if (status) *status = s;
        // The buffer is far larger than six bytes, so an overlong reply would show in the size. -1
        // from a timeout becomes an empty reply.
        Bytes reply(2048);
        ssize_t n = balancer.receive(reply.data(), reply.size());
        reply.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return reply;
    }
};

TEST_F(ServerFixture, AnswersEveryLengthWithSixBytesAndNoLeftovers) {
    // A long query first fills the receive buffer: the short ones after it
    // must not echo its bytes back.
    Bytes full(64, 0xAB), huge(1500, 0xCD);
    full[0] = 0x12, full[1] = 0x34;
    huge[0] = 0x04, huge[1] = 0x00;
    const struct {
        Bytes query;
        Bytes want;
    } cases[] = {
        {full, {0x12, 0x34, 0, 0, 0, 100}},
        {{}, {0x00, 0x00, 0, 0, 0, 101}},
        {{0x56}, {0x00, 0x00, 0, 0, 0, 102}},
        {{0x01, 0x2C}, {0x01, 0x2C, 0, 0, 0, 103}},
        {{0x00, 0x07, 0x99}, {0x00, 0x07, 0, 0, 0, 104}},
        {huge, {0x04, 0x00, 0, 0, 0, 105}},
    };
    CountingSource source;
    // A single CountingSource serves all the cases, so the last byte of each reply (100, 101, ...)
    // shows that the queries were answered in order.
    for (const auto &c : cases) EXPECT_EQ(exchange(c.query, source), c.want) << c.query.size();
}

TEST_F(ServerFixture, DebugLinesNameSenderLengthTargetAndValue) {
    test::Capture debug;
    CountingSource source;
    exchange({0x01, 0x2C, 0x00}, source, debug.file());
    exchange({0x09}, source, debug.file());
    std::string from = "127.0.0.1:" + std::to_string(ntohs(balancer.address.sin_port));
    // The target in the debug line is the first two bytes as a number, 0x012C = 300. A one-byte
    // query gives 0.
    EXPECT_EQ(debug.text(), "packet from " + from + " (3 bytes) target 300\n" +
                                "about to return 100\n" + "packet from " + from +
                                " (1 bytes) target 0\n" + "about to return 101\n");
}

TEST_F(ServerFixture, StopsWithoutAnsweringWhenTheValueFails) {
    FailingSource source;
    int status = 0;
    // A failing source means no reply is sent, which shows as an empty one, and serve_one returns
    // the source's 71.
    EXPECT_EQ(exchange({0x00, 0x01}, source, nullptr, &status), Bytes{});
    EXPECT_EQ(status, 71);
    balancer.send_to(agent.address, "\0\1", 2);
    // serve stops at its first failing value and returns that status.
    EXPECT_EQ(serve(agent.fd, source, nullptr), 71);
}

TEST_F(ServerFixture, FailedReceiveIsNotAnswered) {
    fcntl(agent.fd, F_SETFL, O_NONBLOCK); // nothing queued: the receive fails
    CountingSource source;
    EXPECT_EQ(serve_one(agent.fd, source, nullptr), 0);
    uint8_t reply[16];
    EXPECT_EQ(balancer.receive(reply, sizeof reply, nullptr, 100), -1);
    int32_t untouched = 0;
    // The next value is still 100, which proves serve_one never asked the source.
    source.value(untouched);
    EXPECT_EQ(untouched, 100); // the value was not even worked out
}

} // namespace
} // namespace trvagent
