#include "trv/diag/show.hpp"

#include "trv/common/clock.hpp"
#include "trv/common/eventlog.hpp"
#include "trv/common/out.hpp"
#include "trv/common/trv.hpp"
#include "trv/config/help.hpp"
#include "trv/config/interpreter.hpp"
#include "trv/config/params.hpp"

#include <cstring>

namespace trv {

void show_banner(const Trv &t, Out &out) {
    out.put("  _____\n"
            " |_   _|__ _ ___ ____ _ _ _  ___\n"
            "   | |/ _ \\ '_\\ V / _` | ' \\/ -_)\n"
            "   |_|\\___/_|  \\_/\\__,_|_||_\\___|\n"
            "\n");
    out.print("          This is Torvane %d.%d (created %s)\n", t.set.release_major,
              t.set.release_minor, t.set.creation_date);
    out.put("\n");
}

namespace {

using ShowFn = void (*)(Trv &t, Out &out);

struct ShowItem {
    const char *name;
    ShowFn fn; // nullptr: the item comes with a later feature
};

void items(Trv &, Out &out) {
    help_show_items(out);
}
void instance(Trv &t, Out &out) {
    out.print("  this is Torvane instance %d\n", t.set.instance);
}
void version(Trv &t, Out &out) {
    show_banner(t, out);
}
void uptime(Trv &t, Out &out) {
    out.print("  current uptime is %u seconds\n", uptime_seconds(t));
}
void parameters(Trv &t, Out &out) {
    param_show(t, out);
}
void log(Trv &t, Out &out) {
    log_show(t, out);
}

// Tried in this order with the prefix rule; the first match wins, so
// "show s" is stinfo and "show n" the NAT tables.
constexpr ShowItem SHOW_ITEMS[] = {
    {"?", items},          {"benchmark", nullptr},
    {"stinfo", nullptr},   {"instance", instance},
    {"machash", nullptr},  {"version", version},
    {"ifstat", nullptr},   {"interfaces", nullptr},
    {"conf", nullptr},     {"run", nullptr},
    {"vips", nullptr},     {"arphash", nullptr},
    {"uptime", uptime},    {"parameters", parameters},
    {"sessions", nullptr}, {"nat", nullptr},
    {"networks", nullptr}, {"servers", nullptr},
    {"targets", nullptr},  {"targetregistry", nullptr},
    {"vrrp", nullptr},     {"sizes", nullptr},
    {"log", log},          {"gateway", nullptr},
};

void unknown(Trv &t, Out &out, const char *word) {
    cmd_fail(t, out, "item %s unknown, type show ? for list\n", word);
}

void later(Trv &t, Out &out, const char *item) {
    cmd_fail(t, out, "show %s is not available yet\n", item);
}

void show_item(Trv &t, Out &out, const char *word) {
    for (const auto &it : SHOW_ITEMS) {
        if (!abbrev_match(word, it.name)) continue;
        if (it.fn)
            it.fn(t, out);
        else
            later(t, out, it.name);
        return;
    }
    unknown(t, out, word);
}

// Three and four words: the detail views of one item and the parts of the
// configuration. The first word picks the form in this order.
void show_detail(Trv &t, Out &out, int argc, char **argv) {
    static constexpr const char *FORMS[] = {"server", "network", "target", "sessions", "conf"};
    for (const char *form : FORMS) {
        if (abbrev_match(argv[1], form)) {
            later(t, out, form);
            return;
        }
    }
    (void)argc;
    unknown(t, out, argv[1]);
}

} // namespace

void cmd_show(Trv &t, int argc, char **argv, Out &out) {
    Out *saved = t.interp.cmd_out;
    t.interp.cmd_out = &out;
    if (argc == 1)
        help_show_items(out);
    else if (argc == 2)
        show_item(t, out, argv[1]);
    else
        show_detail(t, out, argc, argv);
    t.interp.cmd_out = saved;
}

} // namespace trv
