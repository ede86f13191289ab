// vantorel on Linux: the Windows load agent's service in the foreground, to
// try it out without Windows; the tests run it too.
#include "vantorel/posix/platform.hpp"
#include "vantorel/service/agent.hpp"

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>

using namespace vantorel;

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "-f") != 0) {
            fprintf(stderr, "usage: vantorel [-f]\n"
                            "  runs in the foreground until interrupted; reads trvagent.ini\n"
                            "  and writes CPULoad.bin in the executable's directory\n");
            return 64;
        }
    setlocale(LC_TIME, "");
    // The I/O threads inherit the mask, so the signals reach sigwait alone.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    Platform platform;
    platform.processor_times = posix_processor_times;
    platform.local_time_text = posix_local_time_text;
    try {
        platform.directory = posix_executable_directory();
    } catch (const std::exception &e) {
        fprintf(stderr, "vantorel: cannot find the executable's directory: %s\n", e.what());
        return 71;
    }
    AgentRunner runner(platform);
    try {
        runner.start();
    } catch (const StartError &e) {
        fprintf(stderr, "vantorel: %s\n", e.what());
        return 71;
    }
    printf("vantorel: agent on UDP port %u, log page on HTTP port %u\n", runner.agent().udp_port(),
           runner.agent().http_port());
    fflush(stdout);
    int signal = 0;
    sigwait(&stop_signals, &signal);
    runner.stop();
    return 0;
}
