// trvagent: answers the balancer's agent health check with the load average
// or the number a command prints, or tests an agent by hand with -r.
#include "trvagent/detach.hpp"
#include "trvagent/options.hpp"
#include "trvagent/request.hpp"
#include "trvagent/server.hpp"
#include "trvagent/startup.hpp"
#include "trvagent/values.hpp"

#include <cstdio>
#include <memory>

using namespace trvagent;

int main(int argc, char **argv) {
    Options opts;
    Plan plan;
    if (int status = read_command_line(argc, argv, opts, plan, stderr)) return status;
    FILE *debug = opts.debug ? stderr : nullptr;
    int fd = -1;
    if (int status = open_socket(opts, plan, debug, stderr, fd)) return status;

    if (plan.mode == Mode::request)
        return run_request(fd, plan.peer, plan.target, REQUEST_TIMEOUT_MS, stdout, stderr);

    if (!opts.foreground)
        if (int status = detach()) return status;
    std::unique_ptr<ValueSource> source;
    if (opts.command)
        source = std::make_unique<CommandSource>(*opts.command, debug, stderr);
    else
        source = std::make_unique<LoadSource>(opts.load_index, debug);
    return serve(fd, *source, debug);
}
