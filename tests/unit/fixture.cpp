/*
 * Sets up and tears down the test daemon: the constructor points its configuration and run
 * directories at a fresh temporary directory and registers the commands. fake_interface adds
 * socketpair-backed network slots and records both ends, so the destructor can close them. run and
 * out drive the command interpreter one line at a time.
 */
#include "fixture.hpp"

#include "trv/command/interpreter.hpp"
#include "trv/engine/interfaces.hpp"
#include "trv/process/process.hpp"

#include <cstdlib>
#include <filesystem>
#include <sys/socket.h>
#include <unistd.h>

namespace trv::test {

Daemon::Daemon() : trv(std::make_unique<Trv>(&platform)) {
    char templ[] = "/tmp/trv-unit-XXXXXX";
    tmpdir = mkdtemp(templ);
    trv->set.confdir = tmpdir;
    trv->set.rundir = tmpdir;
    trv->log.use_syslog = false;
    trv->interp.config_loading = 0; // a running daemon, past its configuration load
    cmd_register_all(*trv);
}

Daemon::~Daemon() {
    // The daemon itself closes a slot's socket only when the interface is
    // detached; the ones it still holds would pile up over many daemons.
    for (const INTERFACE &s : trv->ifs.slots)
        for (int fd : slot_fds)
            if (s.kind == IF_NETWORK && s.fd == fd) close(fd);
    trv.reset();
    for (int fd : peers) close(fd);
    std::error_code ec;
    std::filesystem::remove_all(tmpdir, ec);
}

int Daemon::fake_interface(const char *name, int *peer) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    int index = if_slot_take(*trv);
    if (index < 0) return -1;
    INTERFACE &s = trv->ifs.slots[index];
    s.kind = IF_NETWORK;
    s.fd = sv[0];
    snprintf(s.name, sizeof s.name, "%s", name);
    // The count grows only when the taken slot is the next one past the end; a reused slot below
    // it leaves the count as it is.
    if (index == trv->ifs.count) ++trv->ifs.count;
    peers.push_back(sv[1]);
    slot_fds.push_back(sv[0]);
    if (peer) *peer = sv[1];
    return index;
}

std::string Daemon::run(const std::string &line) {
    StrOut o;
    // Cleared first so that errtext() shows only what this line's command left.
    trv->cmd_errtext[0] = '\0';
    cmd_execute(*trv, line.c_str(), o);
    return o.text;
}

std::string Daemon::out(const std::string &line) {
    std::string s = run(line);
    // Keeps everything up to and including the last newline and drops the prompt after it, so
    // "ok\n> " gives "ok\n". Output with no newline at all gives "".
    size_t p = s.rfind('\n');
    return p == std::string::npos ? std::string() : s.substr(0, p + 1);
}

} // namespace trv::test
