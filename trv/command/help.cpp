/*
 * Holds the help texts as constant tables of syntax and description pairs, and renders them in two
 * ways. On the console they become aligned lines for `help`, `help <topic>` and the list of show
 * items. For a manual page they become troff tagged paragraphs with their special characters
 * escaped. A compile-time check keeps every syntax shorter than the shared field so all
 * descriptions start in one column. cmd_help picks a table by testing its argument as a prefix
 * against an ordered topic list, where the first hit wins.
 */
#include "trv/command/help.hpp"

#include "trv/command/cmdhash.hpp"
#include "trv/common/out.hpp"

#include <span>
#include <string_view>

namespace trv {

namespace {

// Both members view string literals in the constant tables, so a HelpLine owns nothing and carries
// no terminator. Printing therefore passes each length explicitly.
struct HelpLine {
    std::string_view syntax;
    std::string_view text;
};

// Every help line is two blanks, the syntax padded to this width, the text. The
// descriptions of all topics thus share one column, but only while each syntax
// leaves at least one blank of the field free to part it from its text.
constexpr size_t SYNTAX_FIELD = 31;

// `help`: kept in alphabetical order of the syntax.
constexpr HelpLine COMMANDS[] = {
    {"arp <ip4>", "declare IP address to be ARP-resolved"},
    {"benchmark <ifsend> <ifrcv>", "perform Torvane loopback benchmark"},
    {"check", "perform configuration check"},
    {"commit <item> <number(s)>", "register and enable networks/servers/targets"},
    {"disable <item> <number(s)>", "disable networks/servers/targets"},
    {"dump <if> <dir>", "pcap dump traffic on <if> to <dir>"},
    {"edit <item> <numbers>", "disable+unregister networks/servers/targets"},
    {"enable <item> <number(s)>", "enable networks/servers/targets"},
    {"gateway <ip4>", "specify default gateway ipaddress (old syntax)"},
    {"gateway ipaddr <ip4>", "specify default gateway ipaddress"},
    {"help", "display this information"},
    {"help <topic>", "display topic specific information, ? for list"},
    {"hostname <name>", "specify name of this Torvane instance"},
    {"interface <if>", "make interface <if> available for Torvane"},
    {"l2switch", "enable layer 2 switching"},
    {"network <idx> <cmd> <value>", "modify network <idx>, see \"help network\""},
    {"no <command>", "revert command"},
    {"register <item> <number(s)>", "register networks/servers/targets"},
    {"remark <remark>", "specify configuration remarks"},
    {"save", "save current configuration"},
    {"server <idx> <cmd> <value>", "modify server <idx>, see \"help server\""},
    {"sessiondump <file>", "dump all sessions to file"},
    {"set <parameter> <value>", "set parameter to specific value"},
    {"set metrics <addr>:<port>|off", "serve Prometheus metrics over HTTP, off=default"},
    {"show <item>", "show item, show ? for item list"},
    {"shutdown", "alias for stop"},
    {"snapshot <file>", "collect all relevant service data in file"},
    {"softdisable target <number(s)>", "don't create new sessions for target(s)"},
    {"stop", "stop background process and exit"},
    {"target <idx> <cmd> <value>", "modify target <idx>, see \"help target\""},
    {"tnat <ip4a> <ip4b> <pr> <prt>", "target NAT for outbound communications"},
    {"unregister <item> <number(s)>", "unregister networks/servers/targets"},
    {"vip <ip4>", "represent VIP using ARP"},
    {"vrrp <sc> <value>", "vrrp settings, see \"help vrrp\""},
};

// The list printed for `help ?` and for an empty topic word, in display order. The order of
// matching is set separately by TOPIC_MATCH.
constexpr HelpLine TOPICS[] = {
    {"?", "show this list of available help topics"},
    {"vrrp", "vrrp commands"},
    {"network", "network commands"},
    {"gateway", "default gateway commands"},
    {"server", "virtual server commands"},
    {"show", "information about items to show"},
    {"target", "target (real server) commands"},
    {"cledit", "command line editing functionality"},
};

// The keys of the control session's line editor.
constexpr HelpLine CLEDIT[] = {
    {"arrow up", "move up to previous command line"},
    {"arrow down", "move down to next command line in history"},
    {"arrow left", "move cursor left"},
    {"arrow right", "move cursor right"},
    {"backspace, ^H or DEL", "delete character before cursor"},
    {"^D", "exit to operating system shell"},
    {"^U", "erase all characters left of cursor"},
    {"^W", "erase word left of cursor"},
    {"Home or ^A", "move cursor to start of line"},
    {"End or ^E", "move cursor to end of line"},
    {"Delete", "delete character under cursor"},
    {"^K", "erase all characters from cursor to end"},
};

// Printed for `help vrrp` and as the VRRP section of the manual page.
constexpr HelpLine VRRP[] = {
    {"vrrp bscript <script>", "specify BACKUP state notify script"},
    {"vrrp mscript <script>", "specify MASTER state notify script"},
    {"vrrp network <number>", "specify network for advertisements"},
    {"vrrp network none", "remove network declaration"},
    {"vrrp priority <prio>", "specify vrrp priority"},
    {"vrrp priority none", "remove vrrp priority"},
    {"vrrp synckey <key>", "authenticate session sync with a shared key"},
    {"vrrp synckey none", "send session sync unauthenticated (default)"},
    {"vrrp tracking enable", "enable vrrp tracking"},
    {"vrrp tracking disable", "disable vrrp tracking (default)"},
    {"vrrp tracking default", "set vrrp tracking to default (disabled)"},
    {"vrrp vrid <vrid>", "specify vrrp virtual router id"},
    {"vrrp vrid none", "remove vrrp vrid"},
};

// Printed for `help network` and as the Networks section of the manual.
constexpr HelpLine NETWORK[] = {
    {"network <n> addr <addr>", "specify network address"},
    {"network <n> interface <if>[,]", "specify one or more interfaces"},
    {"network <n> interface none", "remove all interface declarations"},
    {"network <n> mask <mask>", "specify network mask"},
    {"network <n> name \"name\"", "specify network name"},
    {"network <n> nat inside", "declare network to be nat inside"},
    {"network <n> nat outside", "declare network to be nat outside"},
    {"network <n> nat off", "declare network not to participate in nat"},
    {"network <n> real <ipaddr>", "specify service address (ARP, VRRP)"},
    {"network <n> virt <ipaddr>", "specify virtual address (routing dest.)"},
};

// Printed for `help gateway`. It also lists `no gateway`, although that line is a command of its
// own.
constexpr HelpLine GATEWAY[] = {
    {"gateway alert <script>", "specify gateway alert notification script"},
    {"gateway arp <iv>,<to>", "perform arp healthcheck (ival,tout)"},
    {"gateway arp off", "disable arp healthcheck"},
    {"gateway ipaddr <ipaddr>", "specify default gateway ip address"},
    {"gateway ping <iv>,<to>", "perform ping healthcheck (ival,tout)"},
    {"gateway ping off", "disable ping healthcheck"},
    {"gateway trackval <val>", "specify tracking value for gateway (default=0)"},
    {"gateway trackval default", "reset gateway tracking value to default (0)"},
    {"gateway upalert <script>", "specify gateway upalert notification script"},
    {"no gateway", "remove gateway declaration"},
};

// Printed for `help server` and as the Virtual servers section of the manual.
constexpr HelpLine SERVER[] = {
    {"server <n> backup <t>", "specify one single backup target"},
    {"server <n> backups <t1>,...", "specify multiple backup targets"},
    {"server <n> backup none", "remove all backup target declarations"},
    {"server <n> failover normal", "enable normal failover handling (default)"},
    {"server <n> failover backup", "enable backup failover handling"},
    {"server <n> ipaddr <ipaddr>", "specify virtual server ip address (any=LLB)"},
    {"server <n> method agent", "use agent feedback distribution"},
    {"server <n> method bw", "use least total bandwidth distribution"},
    {"server <n> method bwin", "use least incoming bandwidth distribution"},
    {"server <n> method bwout", "use least outgoing bandwidth distribution"},
    {"server <n> method hash", "use hash based distribution"},
    {"server <n> method maglev", "use consistent hashing, alike on every node"},
    {"server <n> method random", "use random distribution"},
    {"server <n> method rr", "use round robin distribution (default)"},
    {"server <n> method session", "use least session distribution"},
    {"server <n> name \"name\"", "specify server name"},
    {"server <n> name \"\"", "remove server name (set to empty)"},
    {"server <n> plugin \"command\"", "specify external server plugin"},
    {"server <n> plugin \"\"", "delete server plugin (set to empty)"},
    {"server <n> port <port>", "specify port (default=0, all ports)"},
    {"server <n> ports <p1>,<p2>", "specify two related server ports"},
    {"server <n> portrel on", "enable port relevance for sessions"},
    {"server <n> portrel off", "disable port relevance for sessions (default)"},
    {"server <n> protocol any", "enable any protocol for server (default)"},
    {"server <n> protocol tcp", "restrict server operation to tcp"},
    {"server <n> protocol udp", "restrict server operation to udp"},
    {"server <n> stimeout <val>", "set server specific session timeout (seconds)"},
    {"server <n> stimeout default", "disable server specific session timeout"},
    {"server <n> target <t>", "specify one single target"},
    {"server <n> targets <t1>,...", "specify multiple targets for server"},
    {"server <n> target none", "remove all target declarations from server"},
};

// Printed for `help target`. Its longest syntax, "target <n> script <s>,<i>,<t>" at 29 characters,
// still fits the 31-character field.
constexpr HelpLine TARGET[] = {
    {"target <n> agent <p>,<iv>,<to>", "perform agent operation (port,ival,tout)"},
    {"target <n> agent off", "remove/disable agent operation"},
    {"target <n> alert <script>", "specify external alert script"},
    {"target <n> alert none", "disable/remove external alert script"},
    {"target <n> dsr enable", "enable direct server return operation"},
    {"target <n> dsr disable", "disable direct server return operation"},
    {"target <n> ipaddr <ipaddr>", "specify target ip address"},
    {"target <n> ipip enable", "send client frames to the target inside IP-in-IP"},
    {"target <n> ipip disable", "disable IP-in-IP operation"},
    {"target <n> maxagent <n>", "specify maximum agent return value, 0=no limit"},
    {"target <n> maxsessions <n>", "specify maximum number of sessions, 0=no limit"},
    {"target <n> name \"name\"", "specify target name"},
    {"target <n> name \"\"", "remove target name (set to empty)"},
    {"target <n> offset <i>", "specify linear modification offset (default=0)"},
    {"target <n> ping <iv>,<to>", "perform ping healthcheck (ival,tout)"},
    {"target <n> ping off", "remove/disable ping healthcheck"},
    {"target <n> port <port>", "specify target port (0=default)"},
    {"target <n> protocol any", "accept all protocols (default)"},
    {"target <n> protocol tcp", "accept tcp only"},
    {"target <n> protocol udp", "accept udp only"},
    {"target <n> scale <f>", "specify linear modif. scale (default=1.0)"},
    {"target <n> script <s>,<i>,<t>", "call external healthcheck script (ival,tout)"},
    {"target <n> script off", "disable/remove external healthcheck script"},
    {"target <n> tcpopen <p>,<i>,<t>", "perform tcpopen healthcheck (port,ival,tout)"},
    {"target <n> tcpopen off", "remove/disable tcpopen healthcheck"},
    {"target <n> trackval <value>", "assign target tracking value (default=0)"},
    {"target <n> trackval default", "set target tracking value to default (0)"},
    {"target <n> upalert <script>", "specify external upalert script"},
    {"target <n> upalert none", "disable/remove external upalert script"},
    {"target <n> weight <value>", "specify weight for random and maglev, 1=default"},
};

// Also the answer to `show` and `show ?`.
constexpr HelpLine SHOW[] = {
    {"show arphash", "show arp hashtable"},
    {"show benchmark", "show benchmark status and results"},
    {"show conf", "show current configuration"},
    {"show drops", "show why frames were dropped"},
    {"show flow <c> [<cp>] <s> [<p>]", "show where a new flow would go, and why"},
    {"show gateway", "show gateway info and status"},
    {"show ifstat", "show interface statistics"},
    {"show instance", "show current instance number"},
    {"show interfaces", "same as ifstat"},
    {"show log", "show recent log messages"},
    {"show machash", "show learned mac addresses"},
    {"show metrics", "show where the metrics endpoint listens"},
    {"show workers", "show each data-path worker's frames, sessions and translations"},
    {"show nat", "show network address translations"},
    {"show networks", "show specified networks"},
    {"show network <n>", "show network <n> information"},
    {"show parameters", "show settable parameter data"},
    {"show server <n>", "show status of server <n>"},
    {"show servers", "show server overview"},
    {"show sessions", "show session table information"},
    {"show stinfo", "show session hashtable information"},
    {"show targets", "show target overview"},
    {"show target <n>", "show status of target <n>"},
    {"show uptime", "show uptime in seconds"},
    {"show vips", "show vips and their mac-addresses"},
    {"show version", "display version information"},
    {"show vrrp", "display VRRP status"},
};

// A consteval function can only run at compile time, so the check never executes in the running
// program.
template <size_t N>
consteval bool fits(const HelpLine (&lines)[N]) {
    // A syntax of 31 characters or more leaves no blank before its text. "softdisable target
    // <number(s)>" is 30 characters and still leaves one.
    for (const HelpLine &l : lines)
        if (l.syntax.size() >= SYNTAX_FIELD) return false;
    return true;
}

// Adding a help line whose syntax is too wide stops the build here rather than misaligning the
// output.
static_assert(fits(COMMANDS) && fits(TOPICS) && fits(CLEDIT) && fits(VRRP) && fits(NETWORK) &&
                  fits(GATEWAY) && fits(SERVER) && fits(TARGET) && fits(SHOW),
              "a help syntax would push its description out of the common column");

// Each line is two blanks, the syntax left-aligned in a 31-character field, then the text.
// "%-*.*s" takes the width first and then the precision, which bounds the read to the view's size.
// For example, "check" gets 26 blanks of padding.
void print(Out &out, std::span<const HelpLine> lines) {
    for (const HelpLine &l : lines)
        out.print("  %-*.*s%.*s\n", static_cast<int>(SYNTAX_FIELD),
                  static_cast<int>(l.syntax.size()), l.syntax.data(),
                  static_cast<int>(l.text.size()), l.text.data());
}

// One entry of the topic match: the word to compare, an optional heading printed before the table,
// and the table itself.
struct Topic {
    const char *word;
    const char *header; // nullptr: the lines alone
    std::span<const HelpLine> lines;
};

// Tried in this order with the prefix rule and the first match wins. The order
// differs from the listing of `help ?` on purpose: it decides the short forms,
// "s" is server, "sh" show, "c" cledit, and "?" or an empty word the list.
constexpr Topic TOPIC_MATCH[] = {
    {"?", "available help topics:\n", TOPICS},
    {"cledit", nullptr, CLEDIT},
    {"vrrp", nullptr, VRRP},
    {"network", nullptr, NETWORK},
    {"gateway", nullptr, GATEWAY},
    {"server", nullptr, SERVER},
    {"target", nullptr, TARGET},
    {"show", nullptr, SHOW},
};

} // namespace

// Prints the same table that `help show` prints.
void help_show_items(Out &out) {
    print(out, SHOW);
}

namespace {
// Text for a manual page: a backslash and a hyphen escaped, a line that
// would start a request made plain.
void roff(Out &out, std::string_view text) {
    // Only the first character of each piece is tested. A leading '.' or '\'' receives the
    // zero-width \& escape, so troff reads it as text and not as a control line.
    if (!text.empty() && (text[0] == '.' || text[0] == '\'')) out.put("\\&");
    // Each backslash becomes \e and each hyphen \-. All other characters pass one at a time
    // through print with %c.
    for (char c : text) {
        if (c == '\\')
            out.put("\\e");
        else if (c == '-')
            out.put("\\-");
        else
            out.print("%c", c);
    }
}

// Each help line becomes a tagged paragraph: .TP, then the syntax in bold (.B) as the tag on its
// own line, then the text as the body.
void manual_list(Out &out, std::span<const HelpLine> lines) {
    for (const HelpLine &l : lines) {
        out.put(".TP\n.B ");
        roff(out, l.syntax);
        out.put("\n");
        roff(out, l.text);
        out.put("\n");
    }
}
} // namespace

// Emits one .SS subsection per table in a fixed order. TOPICS is left out because it only lists
// the help topics.
void help_manual(Out &out) {
    struct Section {
        const char *title;
        std::span<const HelpLine> lines;
    };
    const Section sections[] = {
        {"Commands", COMMANDS},      {"Networks", NETWORK},        {"Gateway", GATEWAY},
        {"Virtual servers", SERVER}, {"Targets", TARGET},          {"VRRP", VRRP},
        {"Show items", SHOW},        {"Line editor keys", CLEDIT},
    };
    for (const Section &sec : sections) {
        out.print(".SS %s\n", sec.title);
        manual_list(out, sec.lines);
    }
}

// `help` alone lists all commands. Otherwise the second token is tested against TOPIC_MATCH in
// order, and any tokens after it are ignored.
void cmd_help(CommandState &, int argc, char **argv, Out &out) {
    if (argc < 2) {
        out.put("available commands, type EOF (^D) to exit:\n");
        print(out, COMMANDS);
        return;
    }
    for (const Topic &topic : TOPIC_MATCH) {
        // The given word must be a prefix of the topic word. "s" stops at server, which comes
        // before show; "sh" skips server and reaches show; an empty word matches "?" first.
        if (abbrev_match(argv[1], topic.word)) {
            // Only the "?" topic has a heading; every other topic prints its lines alone.
            if (topic.header) out.put(topic.header);
            print(out, topic.lines);
            return;
        }
    }
    // Plain output rather than cmd_error: the operator is still exploring, and
    // the answer already says where to look next.
    out.put("invalid help topic, try \"help ?\" for a list of available topics\n");
}

} // namespace trv
