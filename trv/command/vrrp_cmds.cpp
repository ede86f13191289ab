#include "trv/command/vrrp_cmds.hpp"

#include "trv/command/cmdhash.hpp"
#include "trv/command/command_state.hpp"
#include "trv/command/interpreter.hpp"
#include "trv/common/clock.hpp"
#include "trv/common/reply.hpp"
#include "trv/config/records.hpp"
#include "trv/vrrp/vrrp.hpp"

#include <cstdio>
#include <cstring>

namespace trv {

namespace {

// A decimal number from `low` to `high`, the whole word; -1 otherwise.
int decimal(const char *v, int low, int high) {
    int n = 0;
    if (!*v) return -1;
    for (const char *p = v; *p; ++p) {
        if (*p < '0' || *p > '9') return -1;
        n = n * 10 + (*p - '0');
        if (n > high) return -1;
    }
    return n < low ? -1 : n;
}

// Clearing one of the three settings takes the instance down first, while
// it still knows its network.
void clear(CommandState &t, auto &field) {
    if (vrrp_active(t)) vrrp_stop(t);
    field = 0;
}

void restart(CommandState &t) {
    if (vrrp_active(t)) vrrp_start(t);
}

void sub_vrid(CommandState &t, const char *v, Out &out) {
    VRRPSTATE &s = t.vrrp;
    if (abbrev_match(v, "none")) {
        clear(t, s.vrid);
        s.vrrp_mac.b[5] = 0;
        return;
    }
    int n = decimal(v, 1, 255);
    if (n < 0) {
        cmd_fail(t, out, "invalid vrid (valid 1-255)\n");
        return;
    }
    s.vrid = static_cast<uint8_t>(n);
    s.vrrp_mac.b[5] = s.vrid;
    restart(t);
}

void sub_priority(CommandState &t, const char *v, Out &out) {
    if (abbrev_match(v, "none")) {
        clear(t, t.vrrp.priority);
        return;
    }
    int n = decimal(v, 1, 255);
    if (n < 0) {
        cmd_fail(t, out, "invalid priority (valid 1-255, 255=master)\n");
        return;
    }
    t.vrrp.priority = static_cast<uint8_t>(n);
    restart(t);
}

void sub_network(CommandState &t, const char *v, Out &out) {
    if (abbrev_match(v, "none")) {
        clear(t, t.vrrp.network);
        return;
    }
    int n = decimal(v, 1, MAX_NETWORKS);
    if (n < 0) {
        cmd_fail(t, out, "invalid network index\n");
        return;
    }
    // Moving to another network is leaving the old one (the master resigns
    // there) and starting on the new one, if that one is enabled: the
    // instance never runs on a network that is not.
    if (n != t.vrrp.network && t.vrrp.state != VRRP_INITIALIZE) vrrp_stop(t);
    t.vrrp.network = n;
    restart(t);
}

void sub_tracking(CommandState &t, const char *v, Out &out) {
    if (abbrev_match(v, "enable"))
        t.vrrp.tracking = 1;
    else if (abbrev_match(v, "disable") || abbrev_match(v, "default"))
        t.vrrp.tracking = 0;
    else
        cmd_fail(t, out, "invalid vrrp tracking parameter (enable|disable)\n");
}

// The notify scripts keep at most 159 characters.
void sub_mscript(CommandState &t, const char *v, Out &out) {
    cmd_store_text(t, t.vrrp.mscript, v, out);
}
void sub_bscript(CommandState &t, const char *v, Out &out) {
    cmd_store_text(t, t.vrrp.bscript, v, out);
}

// Characters that survive the command line and the configuration file
// unquoted (base64 and hex keys fit).
bool key_text(const char *v) {
    size_t n = strlen(v);
    if (n < VRRP_KEY_MIN || n > VRRP_KEY_MAX) return false;
    for (const char *p = v; *p; ++p)
        if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') ||
              strchr("-_.:+/=@%!~^*,", *p)))
            return false;
    return true;
}

// A new key takes over the sending at once; the one it replaces is still
// accepted for a while, so the peer may be given the new key a little later.
void sub_synckey(CommandState &t, const char *v, Out &out) {
    VRRPSTATE &s = t.vrrp;
    if (abbrev_match(v, "none")) {
        memset(s.synckey, 0, sizeof s.synckey);
        memset(s.prevkey, 0, sizeof s.prevkey);
        s.prevkey_until = 0;
        return;
    }
    if (!key_text(v)) {
        cmd_fail(t, out, "invalid sync key (%d-%d letters, digits or -_.:+/=@%%!~^*,)\n",
                 VRRP_KEY_MIN, VRRP_KEY_MAX);
        return;
    }
    if (strcmp(v, s.synckey) == 0) return;
    memcpy(s.prevkey, s.synckey, sizeof s.prevkey);
    s.prevkey_until = uptime_seconds(t) + VRRP_PREVKEY_GRACE;
    snprintf(s.synckey, sizeof s.synckey, "%s", v);
}

const struct {
    const char *word;
    void (*fn)(CommandState &, const char *, Out &);
} SUBS[] = {{"vrid", sub_vrid},         {"priority", sub_priority}, {"network", sub_network},
            {"tracking", sub_tracking}, {"mscript", sub_mscript},   {"bscript", sub_bscript},
            {"synckey", sub_synckey}};

} // namespace

void cmd_vrrp(CommandState &t, int argc, char **argv, Out &out) {
    if (argc == 2) {
        block_word(t, argv[0], argv[1], out);
        return;
    }
    for (const auto &sub : SUBS)
        if (abbrev_match(argv[1], sub.word)) {
            sub.fn(t, argv[2], out);
            return;
        }
    cmd_fail(t, out, "invalid vrrp subcommand\n");
}

} // namespace trv
