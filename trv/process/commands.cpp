// The command table: the one registry for the configuration file and the
// control sessions.
#include "trv/command/check.hpp"
#include "trv/command/engine_cmds.hpp"
#include "trv/command/help.hpp"
#include "trv/command/hostinfo.hpp"
#include "trv/command/interpreter.hpp"
#include "trv/command/item_cmds.hpp"
#include "trv/command/lifecycle.hpp"
#include "trv/command/params.hpp"
#include "trv/command/writer.hpp"
#include "trv/common/out.hpp"
#include "trv/common/process_exit.hpp"
#include "trv/diag/rndtest.hpp"
#include "trv/diag/show.hpp"
#include "trv/engine/arp.hpp"
#include "trv/engine/interfaces.hpp"
#include "trv/engine/l2switch.hpp"
#include "trv/process/process.hpp"
#include "trv/process/trv.hpp"

namespace trv {

namespace {

// Commands whose feature is not built yet say so; none pretends to succeed.
void later(CommandState &t, int, char **argv, Out &out) {
    cmd_fail(t, out, "command %s is not available yet\n", argv[0]);
}

void cmd_stop(CommandState &t, int, char **, Out &out) {
    out.put("ok\n");
    out.flush();
    process_exit(t, 0);
}

void cmd_exit(CommandState &, int, char **, Out &out) {
    out.put("please type EOF to exit\n");
}

void cmd_close_block(CommandState &t, int, char **, Out &) {
    block_clear(t);
}

struct Registration {
    const char *word;
    int count;
    CmdFn handler;
    CmdFn revert;
};

// Word, token count (the word included), handler and revert (for `no`).
constexpr Registration COMMANDS[] = {
    {"arp", 2, cmd_arp, cmd_no_arp},
    {"benchmark", 3, later, nullptr},
    {"check", 1, cmd_check, nullptr},
    {"clisync", 1, cmd_clisync, nullptr},
    {"commit", 3, cmd_commit, nullptr},
    {"disable", 3, cmd_disable, nullptr},
    {"dump", 3, later, later},
    {"edit", 3, cmd_edit, nullptr},
    {"enable", 3, cmd_enable, nullptr},
    {"exit", 1, cmd_exit, nullptr},
    {"quit", 1, cmd_exit, nullptr},
    {"gateway", 1, cmd_gateway, cmd_no_gateway},
    {"gateway", 2, cmd_gateway, nullptr},
    {"gateway", 3, cmd_gateway, nullptr},
    {"help", 1, cmd_help, nullptr},
    {"help", 2, cmd_help, nullptr},
    {"?", 1, cmd_help, nullptr},
    {"?", 2, cmd_help, nullptr},
    {"hostname", 2, cmd_hostname, cmd_no_hostname},
    {"interface", 2, cmd_interface, cmd_no_interface},
    {"l2switch", 1, cmd_l2switch, cmd_no_l2switch},
    {"network", 3, cmd_network, nullptr},
    {"network", 4, cmd_network, nullptr},
    {"register", 3, cmd_register, nullptr},
    {"remark", 2, cmd_remark, cmd_no_remark},
    {"rndtest", 2, cmd_rndtest, nullptr},
    {"route", 2, cmd_route, nullptr},
    {"route", 4, cmd_route, cmd_no_route},
    {"save", 1, cmd_save, nullptr},
    {"wr", 1, cmd_save, nullptr},
    {"server", 3, cmd_server, nullptr},
    {"server", 4, cmd_server, nullptr},
    {"sessiondump", 2, later, nullptr},
    {"set", 2, param_set, nullptr},
    {"set", 3, param_set, nullptr},
    {"show", 1, cmd_show, nullptr},
    {"show", 2, cmd_show, nullptr},
    {"show", 3, cmd_show, nullptr},
    {"show", 4, cmd_show, nullptr},
    {"snapshot", 2, later, nullptr},
    {"softdisable", 3, cmd_softdisable, nullptr},
    {"stop", 1, cmd_stop, nullptr},
    {"shutdown", 1, cmd_stop, nullptr},
    {"target", 3, cmd_target, nullptr},
    {"target", 4, cmd_target, nullptr},
    {"tnat", 2, later, nullptr},
    {"tnat", 5, later, later},
    {"unregister", 3, cmd_unregister, nullptr},
    {"vip", 2, cmd_vip, cmd_no_arp},
    {"vrrp", 2, later, nullptr},
    {"vrrp", 3, later, nullptr},
    {"}", 1, cmd_close_block, nullptr},
};

} // namespace

void cmd_register_all(Trv &t) {
    for (const auto &c : COMMANDS) cmdh_insert(t.cmds, c.word, c.count, c.handler, c.revert);
}

} // namespace trv
