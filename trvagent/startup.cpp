/*
 * Turns the command line into a Plan and a bound UDP socket. read_command_line resets Options and
 * parses them, then make_plan checks that there is exactly one operand. It reads that operand as
 * the local port in server mode, or as the peer's host:port in request mode. open_socket then
 * binds to the plan's port. Each step returns 0 or an exit status with its reason printed on err,
 * so main stops at the first non-zero.
 */
#include "trvagent/startup.hpp"
#include "trvagent/addresses.hpp"
#include "trvagent/values.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace trvagent {

namespace {

int usage_error(FILE *err) {
    print_usage(err);
    return EXIT_USAGE;
}

// The operand is split at the first colon, which must have text on both sides. "a:b:c" gives host
// "a" and port "b:c", which the port lookup then judges.
int plan_request(const std::string &operand, Plan &plan, FILE *err) {
    size_t colon = operand.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == operand.size())
        return usage_error(err);
    std::string host = operand.substr(0, colon);
    std::string port = operand.substr(colon + 1);
    plan.peer.sin_family = AF_INET;
    if (!resolve_ipv4(host.c_str(), plan.peer.sin_addr)) {
        fprintf(err, "unknown or invalid IP address [%s]\n", host.c_str());
        return usage_error(err);
    }
    uint16_t peer_port = lookup_port(port.c_str());
    // A port of 0 counts as failure, so port 0 can never be named.
    if (peer_port == 0) {
        fprintf(err, "unknown or invalid port [%s]\n", port.c_str());
        return usage_error(err);
    }
    plan.peer.sin_port = htons(peer_port);
    return 0;
}

} // namespace

int make_plan(const Options &opts, Plan &plan, FILE *err) {
    // The plan is reset first so that nothing from an earlier plan survives, such as a peer left
    // over when this call is for server mode.
    plan = Plan{};
    if (opts.operands.size() != 1) return usage_error(err);
    const std::string &operand = opts.operands[0];
    if (opts.request) {
        plan.mode = Mode::request;
        if (opts.target_id)
            plan.target = static_cast<uint16_t>(read_decimal(opts.target_id->c_str()));
        return plan_request(operand, plan, err);
    }
    plan.port = lookup_port(operand.c_str());
    if (plan.port == 0) {
        fprintf(err, "error: invalid port specifier\n");
        // Unlike the other command-line errors, this one prints only the error and no usage text.
        return EXIT_USAGE;
    }
    return 0;
}

int read_command_line(int argc, const char *const *argv, Options &opts, Plan &plan, FILE *err) {
    opts = Options{};
    if (!parse_options(argc, argv, opts)) return usage_error(err);
    return make_plan(opts, plan, err);
}

int open_socket(const Options &opts, const Plan &plan, FILE *debug, FILE *err, int &fd) {
    if (debug) fprintf(debug, "we will listen on port %d\n", plan.port);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    // In request mode plan.port is 0, so the system picks a free local port, and the reply comes
    // back to it.
    local.sin_port = htons(plan.port);
    // Without -b the socket keeps INADDR_ANY and receives on every local address.
    if (opts.bind_address && !resolve_ipv4(opts.bind_address->c_str(), local.sin_addr)) {
        fprintf(err, "unknown or invalid address [%s]\n", opts.bind_address->c_str());
        return EXIT_USAGE;
    }
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        fprintf(err, "socket: %s\n", strerror(errno));
        return EXIT_OSERR;
    }
    // Commands run for the replies must not inherit the agent's port.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        fprintf(err, "bind: %s\n", strerror(errno));
        // On failure the socket is closed and fd is set to -1, so the caller never holds a socket
        // that is not bound.
        close(fd);
        fd = -1;
        return EXIT_OSERR;
    }
    return 0;
}

} // namespace trvagent
