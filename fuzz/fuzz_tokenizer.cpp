// Arbitrary command lines: into the tokenizer, which cuts them in place, and
// as a whole configuration file into a fresh daemon, whose saved
// configuration must read back unchanged: loaded into another fresh daemon
// and saved again, it gives the same text. Anything else aborts.
//
// Only the configuration commands run; the rest (files, shell commands,
// packet sockets, the process's end) do nothing here, and neither the
// targets' threads nor a server's plugin nor a notify script ever start.
#include "fixture.hpp"
#include "trv/command/cmdhash.hpp"
#include "trv/command/interpreter.hpp"
#include "trv/command/lifecycle.hpp"
#include "trv/command/tokenizer.hpp"
#include "trv/command/writer.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using trv::test::Daemon;

constexpr const char *CONFIGURATION_WORDS[] = {
    "hostname", "remark",     "set",    "vrrp",        "network",  "register", "enable", "commit",
    "disable",  "unregister", "edit",   "softdisable", "l2switch", "gateway",  "route",  "vip",
    "arp",      "tnat",       "server", "target",      "}",        "check",
};

void nothing(trv::CommandState &, int, char **, trv::Out &) {}

// `enable` and `commit` with every server's plugin set aside for the call:
// enabling a server starts its plugin.
template <trv::CmdFn Real>
void without_plugins(trv::CommandState &t, int argc, char **argv, trv::Out &out) {
    static std::vector<std::string> plugins;
    plugins.clear();
    for (trv::SERVER &s : t.cfg.servers) {
        plugins.emplace_back(s.plugin);
        s.plugin[0] = '\0';
    }
    Real(t, argc, argv, out);
    size_t i = 0;
    for (trv::SERVER &s : t.cfg.servers)
        snprintf(s.plugin, sizeof s.plugin, "%s", plugins[i++].c_str());
}

void confine(Daemon &d) {
    d.fake_interface("eth0");
    d.fake_interface("eth1");
    d.t().hooks.run_detached = nullptr;
    for (trv::TARGETHEALTH &c : d.t().checks) c.started = true;
    for (auto &entry : d.t().cmds.pool) {
        bool allowed = false;
        for (const char *w : CONFIGURATION_WORDS) allowed |= entry->word == w;
        if (entry->word == "enable") {
            entry->handler = without_plugins<trv::cmd_enable>;
        } else if (entry->word == "commit") {
            entry->handler = without_plugins<trv::cmd_commit>;
        } else if (!allowed) {
            entry->handler = nothing;
            entry->revert = nullptr;
            entry->call = nullptr;
        }
    }
}

// `text` as the configuration file of a fresh daemon; what that daemon
// saves, without the first line, which carries the time.
std::string load_and_save(const std::string &text) {
    Daemon d;
    confine(d);
    std::ofstream(d.dir() + "/trv.conf", std::ios::binary) << text;
    try {
        trv::load_config(d.t());
    } catch (const trv::test::ExitCalled &e) {
        fprintf(stderr, "the configuration ended the daemon with %d:\n%s\n", e.code, text.c_str());
        abort();
    }
    trv::StrOut saved;
    trv::conf_write(d.t(), saved);
    return saved.text.substr(saved.text.find('\n') + 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<char> line(data, data + size);
    line.push_back('\0');
    trv::Tokenizer tok(line.data());
    while (tok.next()) {
    }

    std::string text(reinterpret_cast<const char *>(data), size);
    std::string first = load_and_save(text);
    std::string again = load_and_save("//\n" + first);
    if (again != first) {
        fprintf(stderr, "saved:\n%s\nread back and saved again:\n%s\n", first.c_str(),
                again.c_str());
        abort();
    }
    return 0;
}
