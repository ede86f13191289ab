// The agent service itself, the same on Windows and Linux: the one-second
// sampling timer, the UDP agent server and the log page's HTTP server on one
// set of I/O threads, with what the platform must supply passed in.
#pragma once

#include "vantorel/core/load.hpp"
#include "vantorel/core/querylog.hpp"
#include "vantorel/core/reply.hpp"
#include "vantorel/core/settings.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vantorel {

struct Platform {
    // The first processor's times; false when they cannot be read.
    std::function<bool(ProcessorTimes &)> processor_times;
    // The local date and time as the system writes them for people.
    std::function<std::string()> local_time_text;
    // Where "trvagent.ini" and "CPULoad.bin" live: the executable's directory.
    std::filesystem::path directory;
    // Line ends of the history file, the platform's own.
    const char *eol = "\n";
    // The sampling period; the load arithmetic takes it to be one second.
    std::chrono::milliseconds period{1000};
};

class StartError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The settings from "trvagent.ini" in `directory`, or the defaults when the
// file does not exist. Throws StartError when the file cannot be used.
Settings load_settings(const std::filesystem::path &directory);

class Agent {
  public:
    Agent(boost::asio::io_context &io, Platform platform);
    ~Agent();
    Agent(const Agent &) = delete;
    Agent &operator=(const Agent &) = delete;

    // Reads the settings, opens both servers, starts the timer and writes a
    // fresh history file. Throws StartError with the reason.
    void start();
    // Closes the servers and deletes the history file; the I/O threads must
    // have ended.
    void stop();

    uint16_t udp_port() const;
    uint16_t http_port() const;
    AgentState &state() { return state_; }
    std::filesystem::path history_path() const;

  private:
    void save_history();
    void arm_timer();
    void on_timer();
    void receive();
    void on_datagram(size_t len);
    void accept();

    boost::asio::io_context &io_;
    Platform platform_;
    AgentState state_;
    History history_;    // the timer's alone
    CpuSampler sampler_; // the timer's alone
    boost::asio::steady_timer timer_;
    std::chrono::steady_clock::time_point next_tick_;
    boost::asio::ip::udp::socket udp_;
    boost::asio::ip::udp::endpoint sender_;
    uint8_t datagram_[DATAGRAM_BUFFER_LEN] = {};
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer accept_pause_;
};

// The agent on its I/O threads, for the programs' main steps.
class AgentRunner {
  public:
    explicit AgentRunner(Platform platform, unsigned threads = 2);
    ~AgentRunner();
    // Throws StartError.
    void start();
    // Ends the threads, then stops the agent; may be called more than once.
    void stop();
    Agent &agent() { return agent_; }

  private:
    boost::asio::io_context io_;
    Agent agent_;
    unsigned thread_count_;
    std::vector<std::thread> threads_;
    bool started_ = false;
    bool stopped_ = false;
};

} // namespace vantorel
