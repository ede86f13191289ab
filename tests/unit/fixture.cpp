#include "fixture.hpp"

#include "trv/config/interpreter.hpp"
#include "trv/process/process.hpp"

#include <cstdlib>
#include <filesystem>

namespace trv::test {

Daemon::Daemon() : trv(std::make_unique<Trv>(&platform)) {
    char templ[] = "/tmp/trv-unit-XXXXXX";
    tmpdir = mkdtemp(templ);
    trv->set.confdir = tmpdir;
    trv->set.rundir = tmpdir;
    trv->log.use_syslog = false;
    cmd_register_all(*trv);
}

Daemon::~Daemon() {
    trv.reset();
    std::error_code ec;
    std::filesystem::remove_all(tmpdir, ec);
}

std::string Daemon::run(const std::string &line) {
    StrOut o;
    trv->interp.cmd_errtext[0] = '\0';
    cmd_execute(*trv, line.c_str(), o);
    return o.text;
}

std::string Daemon::out(const std::string &line) {
    std::string s = run(line);
    size_t p = s.rfind('\n');
    return p == std::string::npos ? std::string() : s.substr(0, p + 1);
}

} // namespace trv::test
