/*
 * Tests the agent's start-up. parse_options is checked alone for flags and operands,
 * read_command_line for the whole command line with its error text and exit status 64, and
 * open_socket for how binding turns out. start runs read_command_line the way main would, with
 * standard error captured, and keeps the status, message, options and plan together for the
 * assertions. text joins the arguments to label a failing case.
 */
#include "capture.hpp"
#include "trvagent/startup.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace trvagent {
namespace {

using Args = std::vector<const char *>;

struct Started {
    int status;
    std::string err;
    Options opts;
    Plan plan;
};

// args is taken by value, so putting "trvagent" in front as argv[0] leaves the caller's list as it
// was.
Started start(Args args) {
    args.insert(args.begin(), "trvagent");
    Started s;
    test::Capture err;
    s.status =
        read_command_line(static_cast<int>(args.size()), args.data(), s.opts, s.plan, err.file());
    s.err = err.text();
    return s;
}

std::string text(const Args &args) {
    std::string t;
    for (const char *a : args) t += std::string(a) + ' ';
    return t;
}

// The load index follows the last digit flag, so "-1 -2 -0" gives 0 and "-0 -2" gives 2. Flags may
// be bundled: "-f1d" sets foreground, index 1 and debug. The cases also show that "-d" turns on
// foreground by itself.
TEST(CommandLine, OptionsFollowTheOptionStringAndTheLastAverageWins) {
    const struct {
        Args args;
        int load_index;
        bool debug, foreground, request;
        const char *bind, *command, *target; // "" when not given
        std::vector<std::string> operands;
    } cases[] = {
        {{"-1", "-2", "-0", "5000"}, 0, false, false, false, "", "", "", {"5000"}},
        {{"-0", "-2", "5000"}, 2, false, false, false, "", "", "", {"5000"}},
        {{"-d", "5000"}, 0, true, true, false, "", "", "", {"5000"}},
        {{"-f", "5000"}, 0, false, true, false, "", "", "", {"5000"}},
        {{"-f1d", "5000"}, 1, true, true, false, "", "", "", {"5000"}},
        {{"-b127.0.0.1", "-c", "echo 1", "5000"},
         0,
         false,
         false,
         false,
         "127.0.0.1",
         "echo 1",
         "",
         {"5000"}},
        {{"-rt", "5", "-b", "lo", "h:1"}, 0, false, false, true, "lo", "", "5", {"h:1"}},
        // Options of the other mode are accepted and ignored.
        {{"-t", "9", "-2", "5000"}, 2, false, false, false, "", "", "9", {"5000"}},
        // Options come first: what follows the first operand is an operand.
        {{"5000", "-d"}, 0, false, false, false, "", "", "", {"5000", "-d"}},
        {{"--", "-5"}, 0, false, false, false, "", "", "", {"-5"}},
    };
    // Each case gets its own Options and its own copy of the arguments, with the program name put
    // in front as in a real argv.
    for (const auto &c : cases) {
        Options opts;
        Args argv = c.args;
        argv.insert(argv.begin(), "trvagent");
        ASSERT_TRUE(parse_options(static_cast<int>(argv.size()), argv.data(), opts))
            << text(c.args);
        EXPECT_EQ(opts.load_index, c.load_index) << text(c.args);
        EXPECT_EQ(opts.debug, c.debug) << text(c.args);
        EXPECT_EQ(opts.foreground, c.foreground) << text(c.args);
        EXPECT_EQ(opts.request, c.request) << text(c.args);
        // Options left unset compare as "" through value_or, which matches the table's "" for "not
        // given".
        EXPECT_EQ(opts.bind_address.value_or(""), c.bind) << text(c.args);
        EXPECT_EQ(opts.command.value_or(""), c.command) << text(c.args);
        EXPECT_EQ(opts.target_id.value_or(""), c.target) << text(c.args);
        EXPECT_EQ(opts.operands, c.operands) << text(c.args);
    }
}

// Malformed lines print only the usage text. Look-up failures print their own line, and for "-r"
// that line is followed by the usage text. "-1" parses as a load-index option, which leaves no
// port operand, so it gets the usage text as well.
TEST(CommandLine, BadCommandLinesPrintTheirMessageAndExit64) {
    const std::string usage = USAGE_TEXT;
    const struct {
        Args args;
        std::string err;
    } cases[] = {
        {{}, usage},
        {{"5000", "5001"}, usage},
        {{"-x", "5000"}, usage},
        {{"-5000"}, usage},
        {{"-c"}, usage},
        {{"5000", "-t"}, usage},
        {{"nosuchservice"}, "error: invalid port specifier\n"},
        {{"0"}, "error: invalid port specifier\n"},
        {{"-1"}, usage},
        // A port beyond 16 bits is refused rather than wrapped to another one.
        {{"70000"}, "error: invalid port specifier\n"},
        {{"-r"}, usage},
        {{"-r", "127.0.0.1"}, usage},
        {{"-r", ":5000"}, usage},
        {{"-r", "127.0.0.1:"}, usage},
        {{"-r", "no.such.host.invalid:5000"},
         "unknown or invalid IP address [no.such.host.invalid]\n" + usage},
        {{"-r", "127.0.0.1:0"}, "unknown or invalid port [0]\n" + usage},
        {{"-r", "127.0.0.1:nosuchservice"}, "unknown or invalid port [nosuchservice]\n" + usage},
    };
    // Every case here ends with status 64.
    for (const auto &c : cases) {
        Started s = start(c.args);
        EXPECT_EQ(s.status, 64) << text(c.args);
        EXPECT_EQ(s.err, c.err) << text(c.args);
    }
}

// The server port takes a number's leading digits, so "5000abc" is 5000. The target id keeps only
// its low 16 bits: 70001 & 0xFFFF is 4465, and "x" reads as 0. "localhost" must resolve to
// 127.0.0.1.
TEST(CommandLine, PortsAndPeersAreLookedUp) {
    const struct {
        Args args;
        Mode mode;
        uint16_t port;
        const char *peer; // "" in server mode
        uint16_t peer_port, target;
    } cases[] = {
        {{"5000"}, Mode::server, 5000, "", 0, 0},
        {{"5000abc"}, Mode::server, 5000, "", 0, 0}, // leading digits, as everywhere
        {{"65535"}, Mode::server, 65535, "", 0, 0},
        {{"-r", "127.0.0.1:5001"}, Mode::request, 0, "127.0.0.1", 5001, 0},
        {{"-r", "-t", "5", "localhost:5001"}, Mode::request, 0, "127.0.0.1", 5001, 5},
        {{"-t", "70001", "-r", "10.1.2.3:1"}, Mode::request, 0, "10.1.2.3", 1, 70001 & 0xFFFF},
        {{"-t", "x", "-r", "10.1.2.3:2"}, Mode::request, 0, "10.1.2.3", 2, 0},
    };
    for (const auto &c : cases) {
        Started s = start(c.args);
        ASSERT_EQ(s.status, 0) << text(c.args) << s.err;
        EXPECT_EQ(s.err, "");
        EXPECT_EQ(s.plan.mode, c.mode) << text(c.args);
        EXPECT_EQ(s.plan.port, c.port) << text(c.args);
        EXPECT_EQ(s.plan.target, c.target) << text(c.args);
        // The peer address only counts in request mode.
        if (c.mode != Mode::request) continue;
        char peer[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &s.plan.peer.sin_addr, peer, sizeof peer);
        EXPECT_STREQ(peer, c.peer) << text(c.args);
        EXPECT_EQ(ntohs(s.plan.peer.sin_port), c.peer_port) << text(c.args);
    }
}

// s_port is in network byte order. plan.port is compared after ntohs, while peer.sin_port is
// compared raw. Without a services database the test is skipped.
TEST(CommandLine, PortMayBeAUdpServiceName) {
    const servent *s = getservbyname("domain", "udp");
    if (!s) GTEST_SKIP() << "no services database";
    EXPECT_EQ(start({"domain"}).plan.port, ntohs(static_cast<uint16_t>(s->s_port)));
    Started r = start({"-r", "127.0.0.1:domain"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.plan.peer.sin_port, s->s_port);
}

TEST(CommandLine, SocketBindsOrSaysWhyNot) {
    test::LoopbackSocket taken;
    const std::string taken_port = std::to_string(ntohs(taken.address.sin_port));
    const struct {
        Args args;
        int status;
        std::string err;
    } cases[] = {
        {{"-b", "no.such.host.invalid", "5000"},
         64,
         "unknown or invalid address [no.such.host.invalid]\n"},
        {{"-b", "192.0.2.1", "5000"}, 71, "bind: Cannot assign requested address\n"},
        {{"-b", "127.0.0.1", taken_port.c_str()}, 71, "bind: Address already in use\n"},
    };
    for (const auto &c : cases) {
        Started s = start(c.args);
        // Each of these command lines is accepted; the failure only comes when open_socket runs.
        ASSERT_EQ(s.status, 0) << text(c.args);
        test::Capture err;
        int fd = -1;
        EXPECT_EQ(open_socket(s.opts, s.plan, nullptr, err.file(), fd), c.status) << text(c.args);
        EXPECT_EQ(err.text(), c.err) << text(c.args);
        // A failed open leaves fd at -1.
        EXPECT_EQ(fd, -1) << text(c.args);
    }
}

// In request mode the socket binds to the given address but on port 0, so the system picks the
// port, and the debug line reports port 0.
TEST(CommandLine, RequestSocketTakesAnyPortAndStaysOutOfCommands) {
    Started s = start({"-d", "-b", "localhost", "-r", "127.0.0.1:5000"});
    ASSERT_EQ(s.status, 0);
    test::Capture debug, err;
    int fd = -1;
    ASSERT_EQ(open_socket(s.opts, s.plan, debug.file(), err.file(), fd), 0) << err.text();
    EXPECT_EQ(debug.text(), "we will listen on port 0\n");
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len), 0);
    EXPECT_EQ(ntohl(local.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_NE(local.sin_port, 0);
    // Close-on-exec keeps the descriptor from being inherited by commands the agent runs.
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    close(fd);
}

} // namespace
} // namespace trvagent
