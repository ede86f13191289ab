#include "vantorel/service/agent.hpp"
#include "vantorel/service/http.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>
#include <fstream>

namespace vantorel {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// No settings file is anywhere near this big; a bigger one is not ours.
constexpr std::uintmax_t SETTINGS_LIMIT = 1 << 20;
constexpr std::chrono::milliseconds ACCEPT_PAUSE{100};

} // namespace

Settings load_settings(const std::filesystem::path &directory) {
    Settings settings;
    auto path = directory / SETTINGS_FILE;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return settings;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw StartError(std::string("cannot read ") + SETTINGS_FILE);
    std::string text(SETTINGS_LIMIT, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    std::string error;
    if (!settings_parse(text, settings, error)) throw StartError(error);
    return settings;
}

Agent::Agent(asio::io_context &io, Platform platform)
    : io_(io), platform_(std::move(platform)), timer_(io), udp_(io), acceptor_(io),
      accept_pause_(io) {}

Agent::~Agent() = default;

uint16_t Agent::udp_port() const {
    error_code ec;
    return udp_.local_endpoint(ec).port();
}

uint16_t Agent::http_port() const {
    error_code ec;
    return acceptor_.local_endpoint(ec).port();
}

std::filesystem::path Agent::history_path() const {
    return platform_.directory / HISTORY_FILE;
}

void Agent::start() {
    Settings settings = load_settings(platform_.directory);

    auto fail = [](const char *what, int port, const error_code &ec) {
        throw StartError(std::string("cannot listen on ") + what + " port " + std::to_string(port) +
                         ": " + ec.message());
    };
    error_code ec;
    asio::ip::tcp::endpoint http_at(asio::ip::address_v4::any(),
                                    static_cast<uint16_t>(settings.http_port));
    acceptor_.open(http_at.protocol(), ec);
#ifndef _WIN32
    // Windows would let another program take the port over with this; POSIX
    // only needs it to listen again while old connections linger.
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
#endif
    if (!ec) acceptor_.bind(http_at, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) fail("HTTP", settings.http_port, ec);

    asio::ip::udp::endpoint udp_at(asio::ip::address_v4::any(),
                                   static_cast<uint16_t>(settings.port));
    udp_.open(udp_at.protocol(), ec);
    if (!ec) udp_.bind(udp_at, ec);
    if (ec) {
        acceptor_.close(ec);
        fail("UDP", settings.port, ec);
    }

    std::error_code ignored;
    std::filesystem::remove(history_path(), ignored);
    save_history();

    accept();
    receive();
    next_tick_ = std::chrono::steady_clock::now() + platform_.period;
    arm_timer();
}

void Agent::stop() {
    error_code ec;
    timer_.cancel();
    accept_pause_.cancel();
    acceptor_.close(ec);
    udp_.close(ec);
    std::error_code ignored;
    std::filesystem::remove(history_path(), ignored);
}

void Agent::save_history() {
    // A write that fails is tried again with the next sample.
    std::ofstream out(history_path(), std::ios::binary | std::ios::trunc);
    out << history_.text(platform_.eol);
}

void Agent::arm_timer() {
    timer_.expires_at(next_tick_);
    timer_.async_wait([this](const error_code &ec) {
        if (ec == asio::error::operation_aborted) return;
        on_timer();
    });
}

void Agent::on_timer() {
    ProcessorTimes times;
    if (platform_.processor_times(times)) {
        int average = history_.push(sampler_.sample(times));
        save_history();
        state_.set_value(average);
    }
    // Ticks keep to a fixed grid, so that the seconds do not creep; after a
    // stall the grid starts again rather than firing a burst.
    auto now = std::chrono::steady_clock::now();
    next_tick_ += platform_.period;
    if (next_tick_ <= now) next_tick_ = now + platform_.period;
    arm_timer();
}

void Agent::receive() {
    udp_.async_receive_from(asio::buffer(datagram_), sender_,
                            [this](const error_code &ec, size_t len) {
                                if (ec == asio::error::operation_aborted) return;
                                // A datagram longer than the buffer arrives cut,
                                // which is all that is needed of it. Other errors
                                // (Windows reports an earlier reply's ICMP
                                // unreachable here) have no sender to answer.
                                if (!ec || ec == asio::error::message_size) on_datagram(len);
                                receive();
                            });
}

void Agent::on_datagram(size_t len) {
    int value = state_.value();
    auto reply = build_reply(datagram_, len, value);
    error_code ec;
    // A lost reply is the balancer's time-out to notice.
    udp_.send_to(asio::buffer(reply), sender_, 0, ec);
    try {
        state_.record(query_entry(sender_.address().to_string(), sender_.port(),
                                  query_target(datagram_, len), value,
                                  platform_.local_time_text()));
    } catch (const std::exception &) {
        // The reply went out; a log entry is not worth more than that.
    }
}

void Agent::accept() {
    acceptor_.async_accept(asio::make_strand(io_),
                           [this](const error_code &ec, asio::ip::tcp::socket socket) {
                               if (ec == asio::error::operation_aborted) return;
                               if (!ec) {
                                   http_serve(std::move(socket), state_);
                                   accept();
                                   return;
                               }
                               // Out of descriptors or memory: pause instead of spinning on it.
                               accept_pause_.expires_after(ACCEPT_PAUSE);
                               accept_pause_.async_wait([this](const error_code &ec) {
                                   if (ec != asio::error::operation_aborted) accept();
                               });
                           });
}

AgentRunner::AgentRunner(Platform platform, unsigned threads)
    : agent_(io_, std::move(platform)), thread_count_(threads) {}

AgentRunner::~AgentRunner() {
    stop();
}

void AgentRunner::start() {
    agent_.start();
    started_ = true;
    for (unsigned i = 0; i < thread_count_; ++i) threads_.emplace_back([this] { io_.run(); });
}

void AgentRunner::stop() {
    if (stopped_) return;
    stopped_ = true;
    io_.stop();
    for (auto &t : threads_) t.join();
    threads_.clear();
    // A start that failed, on a port another instance holds say, must leave
    // that instance's history file alone.
    if (started_) agent_.stop();
}

} // namespace vantorel
