// One client asks, waits for the reply, asks again: the figure is the number of
// queries answered per second. The echo benchmark answers the same datagrams
// without working out a value, so the gap between the two is the agent's own cost.
// Client and responder wake each other for every query, so on a busy or virtual
// machine the figures swing with the scheduler; `taskset -c 1` steadies them.
#include "trvagent/protocol.hpp"
#include "trvagent/server.hpp"
#include "trvagent/values.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

int loopback_socket(sockaddr_in &address) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &len) != 0)
        return -1;
    return fd;
}

// Runs `answer_one` on its own thread against a client that asks one query at a time.
void round_trips(benchmark::State &state, const std::function<void(int)> &answer_one) {
    sockaddr_in server_address, client_address;
    int server = loopback_socket(server_address);
    int client = loopback_socket(client_address);
    if (server < 0 || client < 0) {
        state.SkipWithError("no loopback UDP socket");
        return;
    }
    std::atomic<bool> done{false};
    std::thread responder([&] {
        while (!done.load(std::memory_order_relaxed)) answer_one(server);
    });

    uint8_t query[trvagent::QUERY_LEN];
    uint8_t reply[trvagent::DATAGRAM_BUFFER_LEN];
    const auto *to = reinterpret_cast<const sockaddr *>(&server_address);
    uint16_t id = 0;
    for (auto _ : state) {
        trvagent::put16(query, ++id);
        sendto(client, query, sizeof query, 0, to, sizeof server_address);
        ssize_t n = recv(client, reply, sizeof reply, 0);
        if (n != static_cast<ssize_t>(trvagent::REPLY_LEN) || trvagent::get16(reply) != id) {
            state.SkipWithError("wrong reply");
            break;
        }
    }
    state.counters["queries/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);

    done = true;
    sendto(client, query, sizeof query, 0, to, sizeof server_address); // wakes the responder
    responder.join();
    close(server);
    close(client);
}

void BM_LoadModeQueries(benchmark::State &state) {
    trvagent::LoadSource source(0, nullptr);
    round_trips(state, [&](int fd) { trvagent::serve_one(fd, source, nullptr); });
}
BENCHMARK(BM_LoadModeQueries)->UseRealTime();

void BM_UdpEchoBaseline(benchmark::State &state) {
    round_trips(state, [](int fd) {
        uint8_t buffer[trvagent::DATAGRAM_BUFFER_LEN] = {};
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        if (recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from),
                     &from_len) >= 0)
            sendto(fd, buffer, trvagent::REPLY_LEN, 0, reinterpret_cast<sockaddr *>(&from),
                   from_len);
    });
}
BENCHMARK(BM_UdpEchoBaseline)->UseRealTime();

void BM_LoadValue(benchmark::State &state) {
    trvagent::LoadSource source(0, nullptr);
    int32_t value = 0;
    for (auto _ : state) {
        source.value(value);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_LoadValue);

} // namespace

BENCHMARK_MAIN();
