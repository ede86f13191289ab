/*
 * Renders a METRICSVIEW snapshot in the Prometheus text exposition format. Each family gets its
 * HELP and TYPE lines, followed by one sample line per interface, server, target, drop reason, NAT
 * protocol or VRRP state. Writer holds the current family's name and whether the sample being
 * built has labels yet, so its calls must go: family, then for each sample start, any labels and
 * value. Label values pass through metrics_label_value, which escapes them and replaces bytes that
 * are not valid UTF-8. The gateway and VRRP families appear only when the view marks them
 * configured.
 */
#include "trv/metrics/exposition.hpp"

#include "trv/metrics/metrics_types.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace trv {

namespace {

// Indexed by drop reason: the order must follow the reasons' numbering, and each string becomes
// the reason label of trv_drops_total. An entry left out of the initializer is a null pointer,
// which every_label_set catches at compile time.
constexpr const char *DROP_LABELS[DROP_REASONS] = {
    "short",
    "oversized",
    "mtu",
    "send_ring_full",
    "send_refused",
    "link_down",
    "own_mac",
    "vlan",
    "bad_ipv4",
    "vrrp_not_taken",
    "vrrp_backup",
    "not_attached",
    "no_target",
    "unresolved",
    "no_route",
    "not_switched",
    "same_port",
    "arp_known",
    "localvirt",
    "fragment",
    "nat_ports",
    "nat_unknown",
    "nat_protocol",
    "vrrp_check",
    "vrrp_sync_master",
    "vrrp_sync_item",
    "vrrp_sync_nat",
    "vrrp_sync_auth",
    "vrrp_sync_replay",
    "icmp_quote",
    "tunnel_df",
    "icmp_limited",
    "session_evicted",
};

// Evaluated at compile time over the whole array; a single null entry makes it false.
constexpr bool every_label_set(const char *const (&labels)[DROP_REASONS]) {
    for (const char *l : labels)
        if (!l) return false;
    return true;
}
// A reason added without its label would crash every scrape.
static_assert(every_label_set(DROP_LABELS), "a drop reason has no metrics label");

// Indexed by check kind, in the order of the view's checks and gateway_checks arrays; NAT_LABELS
// follows the order of nat_count and nat_refused in the same way.
constexpr const char *CHECK_LABELS[MC_KINDS] = {"arp", "ping", "tcpopen", "agent", "script"};
constexpr const char *NAT_LABELS[3] = {"tcp", "udp", "icmp"};

// The length of the UTF-8 sequence at p (at most `left` bytes), 0 when it is
// not a valid one.
size_t utf8_length(const unsigned char *p, size_t left) {
    unsigned c = p[0];
    size_t n;
    unsigned min;
    // ASCII is one byte, including the backslash, quote and line feed that the caller escapes.
    if (c < 0x80) return 1;
    // 0xc0 and 0xc1 are left out because they could only start overlong two-byte forms.
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
        min = 0x80;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        min = 0x800;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the string is invalid.
    if (left < n) return 0;
    // Keeps the lead byte's payload bits: 0x1f, 0x0f or 0x07 for two, three or four bytes. For
    // example, 0xc3 0xa9 gives 0x03, then (0x03 << 6) | 0x29 = 0xe9.
    unsigned cp = c & (0x7f >> n);
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3f);
    }
    // Rejects overlong forms (0xe0 0x80 0x80 decodes to 0, which is below 0x800), values beyond
    // U+10FFFF and the UTF-16 surrogates.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    return n;
}

// Writes one family after another; each sample line is built in place.
class Writer {
  public:
    // Appends to the caller's string, which must outlive the Writer.
    explicit Writer(std::string &out) : out_(out) {}

    void family(const char *name, const char *type, const char *help) {
        // Remembered for the samples that follow, until the next family call replaces it.
        name_ = name;
        out_ += "# HELP ";
        out_ += name;
        out_ += ' ';
        out_ += help; // help texts are constants without backslash or line feed
        out_ += "\n# TYPE ";
        out_ += name;
        out_ += ' ';
        out_ += type;
        out_ += '\n';
    }

    // A sample of the current family: `labels` are name and value pairs.
    Writer &start() {
        out_ += name_;
        // No label has been written yet, so the next label opens the braces.
        first_ = true;
        return *this;
    }
    Writer &label(const char *name, const char *value) {
        // The first label opens the braces, and each later one is preceded by a comma.
        out_ += first_ ? '{' : ',';
        first_ = false;
        out_ += name;
        out_ += "=\"";
        // The value is escaped and checked as UTF-8 before the closing quote is added.
        metrics_label_value(out_, value);
        out_ += '"';
        return *this;
    }
    Writer &label(const char *name, long long value) {
        char text[24];
        // Integers such as target and server numbers become decimal text and go through the same
        // escaping.
        snprintf(text, sizeof text, "%lld", value);
        return label(name, text);
    }
    void value(uint64_t v) {
        // Closes the braces only when a label was written; a sample without labels is the name, a
        // space and the value.
        if (!first_) out_ += '}';
        char text[32];
        // 32 bytes hold the space, the 20 digits of the largest uint64_t, the line feed and the
        // NUL; the length that snprintf returns is what gets appended.
        int n = snprintf(text, sizeof text, " %" PRIu64 "\n", v);
        out_.append(text, static_cast<size_t>(n));
    }
    // The signed overload, for gauges such as the agent value and the VRRP priorities; callers
    // choose it with i64{...}.
    void value(int64_t v) {
        if (!first_) out_ += '}';
        char text[32];
        int n = snprintf(text, sizeof text, " %" PRId64 "\n", v);
        out_.append(text, static_cast<size_t>(n));
    }

  private:
    std::string &out_;
    const char *name_ = "";
    bool first_ = true;
};

std::string address_text(const IP4ADDR &a) {
    char text[16];
    // 16 bytes hold the longest dotted quad with its NUL.
    snprintf(text, sizeof text, "%u.%u.%u.%u", a.b[0], a.b[1], a.b[2], a.b[3]);
    return text;
}

std::string port_text(uint16_t port) {
    // Port 0 is shown as "any".
    return port ? std::to_string(port) : std::string("any");
}

template <class F>
void per_interface(Writer &w, const METRICSVIEW &v, const char *name, const char *help, F get) {
    // Always a counter family; the loop stays within both nifs and METRICS_SLOTS and skips slots
    // whose name is empty.
    w.family(name, "counter", help);
    for (int i = 0; i < v.nifs && i < METRICS_SLOTS; ++i) {
        if (!v.ifs[i].name[0]) continue;
        w.start().label("interface", v.ifs[i].name).value(get(v.ifs[i]));
    }
}

template <class T, class F>
void per_target(Writer &w, const METRICSVIEW &v, const char *name, const char *type,
                const char *help, F get) {
    // T picks the value overload that get's result is converted to; the loop stays within both
    // ntargets and MAX_TARGETS.
    w.family(name, type, help);
    for (int i = 0; i < v.ntargets && i < MAX_TARGETS; ++i)
        w.start().label("target", v.targets[i].number).value(static_cast<T>(get(v.targets[i])));
}

template <class T, class F>
void per_server(Writer &w, const METRICSVIEW &v, const char *name, const char *type,
                const char *help, F get) {
    // Works like per_target, over the servers, bounded by both nservers and MAX_SERVERS.
    w.family(name, type, help);
    for (int i = 0; i < v.nservers && i < MAX_SERVERS; ++i)
        w.start().label("server", v.servers[i].number).value(static_cast<T>(get(v.servers[i])));
}

} // namespace

const char *metrics_drop_label(int reason) {
    // A reason outside 0 to DROP_REASONS - 1 gives the empty string instead of reading past the
    // table.
    return reason >= 0 && reason < DROP_REASONS ? DROP_LABELS[reason] : "";
}

// Backslash, double quote and line feed get a backslash, as the exposition format requires. Each
// byte that does not start a valid UTF-8 sequence becomes U+FFFD, and the walk moves on by a
// single byte. Valid multi-byte sequences are copied whole.
void metrics_label_value(std::string &out, const char *value) {
    const auto *p = reinterpret_cast<const unsigned char *>(value);
    size_t left = strlen(value);
    while (left > 0) {
        size_t n = utf8_length(p, left);
        if (n == 0) {
            out += "\xef\xbf\xbd";
            n = 1;
        } else if (*p == '\\') {
            out += "\\\\";
        } else if (*p == '"') {
            out += "\\\"";
        } else if (*p == '\n') {
            out += "\\n";
        } else {
            out.append(reinterpret_cast<const char *>(p), n);
        }
        p += n;
        left -= n;
    }
}

void metrics_render(const METRICSVIEW &v, std::string &out) {
    // Each render replaces whatever out held before.
    out.clear();
    Writer w(out);
    using u64 = uint64_t;
    using i64 = int64_t;

    w.family("trv_build_info", "gauge", "The release of the running daemon.");
    char version[32];
    snprintf(version, sizeof version, "%d.%d", v.release_major, v.release_minor);
    // The value is always 1; the version and created labels carry the information.
    w.start().label("version", version).label("created", v.created).value(u64{1});
    w.family("trv_uptime_seconds", "gauge", "Seconds the daemon has been running.");
    // The braces pick the unsigned overload, and they keep a narrowing source type from compiling.
    w.start().value(u64{v.uptime});
    w.family("trv_workers", "gauge", "Threads that forward frames (workers).");
    w.start().value(u64{v.workers});

    per_interface(w, v, "trv_interface_frames_received_total", "Frames read from the interface.",
                  [](const MXIF &f) { return f.frames_in; });
    per_interface(w, v, "trv_interface_received_bytes_total", "Bytes read from the interface.",
                  [](const MXIF &f) { return f.bytes_in; });
    per_interface(w, v, "trv_interface_frames_sent_total", "Frames sent on the interface.",
                  [](const MXIF &f) { return f.frames_out; });
    per_interface(w, v, "trv_interface_sent_bytes_total", "Bytes sent on the interface.",
                  [](const MXIF &f) { return f.bytes_out; });
    per_interface(w, v, "trv_dump_frames_left_out_total",
                  "Frames left out of the interface's traffic dump: its ring was full.",
                  [](const MXIF &f) { return f.dump_lost; });

    w.family("trv_drops_total", "counter", "Frames dropped, by reason.");
    // Every reason gets a sample, zero or not, so the series do not come and go between scrapes.
    for (int r = 0; r < DROP_REASONS; ++r)
        w.start().label("reason", DROP_LABELS[r]).value(v.drops[r]);

    w.family("trv_sessions", "gauge", "Sessions in the session table.");
    w.start().value(u64{v.sessions});
    w.family("trv_sessions_max", "gauge", "The most sessions the table holds (sessionmax).");
    w.start().value(u64{v.session_max});

    w.family("trv_server_info", "gauge", "A registered virtual server: name, address and port.");
    for (int i = 0; i < v.nservers && i < MAX_SERVERS; ++i) {
        const MXSERVER &s = v.servers[i];
        // An unset address reads "any", as does port 0 through port_text.
        std::string addr = s.addr.is_any() ? std::string("any") : address_text(s.addr);
        w.start()
            .label("server", s.number)
            .label("name", s.name)
            .label("address", addr.c_str())
            .label("port", port_text(s.port).c_str())
            .label("network", s.network)
            .value(u64{1});
    }
    per_server<u64>(w, v, "trv_server_enabled", "gauge", "1 when the server is enabled.",
                    [](const MXSERVER &s) { return s.enabled; });
    per_server<u64>(w, v, "trv_server_sessions", "gauge", "Sessions of the server.",
                    [](const MXSERVER &s) { return s.sessions; });
    per_server<u64>(w, v, "trv_server_sessions_created_total", "counter",
                    "Sessions made for the server.", [](const MXSERVER &s) { return s.created; });

    w.family("trv_target_info", "gauge", "A registered target: name, address, port, server.");
    for (int i = 0; i < v.ntargets && i < MAX_TARGETS; ++i) {
        const MXTARGET &g = v.targets[i];
        // A negative server number is labelled "any".
        std::string server = g.server < 0 ? std::string("any") : std::to_string(g.server);
        w.start()
            .label("target", g.number)
            .label("name", g.name)
            .label("address", address_text(g.addr).c_str())
            .label("port", port_text(g.port).c_str())
            .label("server", server.c_str())
            .label("network", g.network)
            .value(u64{1});
    }
    per_target<u64>(w, v, "trv_target_enabled", "gauge", "1 when the target is enabled.",
                    [](const MXTARGET &g) { return g.enabled; });
    per_target<u64>(w, v, "trv_target_up", "gauge",
                    "1 when the target is operational: enabled and every check passed.",
                    [](const MXTARGET &g) { return g.up; });
    per_target<u64>(w, v, "trv_target_weight", "gauge", "The target's weight.",
                    [](const MXTARGET &g) { return g.weight; });
    w.family("trv_target_agent_value", "gauge",
             "The load figure the target's agent last reported.");
    // Only targets with an agent check get a sample, and its value is signed.
    for (int i = 0; i < v.ntargets && i < MAX_TARGETS; ++i)
        if (v.targets[i].agent_configured)
            w.start().label("target", v.targets[i].number).value(i64{v.targets[i].agent});
    w.family("trv_target_check_up", "gauge",
             "1 when a configured check of the target passes, 0 when it fails.");
    // Checks at MCHECK_NONE are left out; any state other than MCHECK_UP reports 0.
    for (int i = 0; i < v.ntargets && i < MAX_TARGETS; ++i)
        for (int c = 0; c < MC_KINDS; ++c)
            if (v.targets[i].checks[c] != MCHECK_NONE)
                w.start()
                    .label("target", v.targets[i].number)
                    .label("check", CHECK_LABELS[c])
                    .value(u64{v.targets[i].checks[c] == MCHECK_UP});
    per_target<u64>(w, v, "trv_target_sessions", "gauge", "Sessions of the target.",
                    [](const MXTARGET &g) { return g.sessions; });
    per_target<u64>(w, v, "trv_target_sessions_created_total", "counter",
                    "Sessions given to the target.", [](const MXTARGET &g) { return g.created; });
    per_target<u64>(w, v, "trv_target_frames_sent_total", "counter",
                    "Frames the balancer sent to the target.",
                    [](const MXTARGET &g) { return g.frames_to; });
    per_target<u64>(w, v, "trv_target_sent_bytes_total", "counter",
                    "Bytes the balancer sent to the target.",
                    [](const MXTARGET &g) { return g.bytes_to; });
    per_target<u64>(w, v, "trv_target_frames_received_total", "counter",
                    "Frames the balancer received from the target.",
                    [](const MXTARGET &g) { return g.frames_from; });
    per_target<u64>(w, v, "trv_target_received_bytes_total", "counter",
                    "Bytes the balancer received from the target.",
                    [](const MXTARGET &g) { return g.bytes_from; });

    if (v.gateway_configured) {
        w.family("trv_gateway_up", "gauge", "1 when the default gateway is operational.");
        // Normalised to 0 or 1 whatever gateway_up holds.
        w.start().value(u64{v.gateway_up != 0});
        w.family("trv_gateway_check_up", "gauge",
                 "1 when a configured check of the gateway passes.");
        for (int c = 0; c < MC_KINDS; ++c)
            if (v.gateway_checks[c] != MCHECK_NONE)
                w.start()
                    .label("check", CHECK_LABELS[c])
                    .value(u64{v.gateway_checks[c] == MCHECK_UP});
    }

    w.family("trv_nat_translations", "gauge", "Dynamic translations in use.");
    // One sample per protocol, in the order of NAT_LABELS.
    for (int p = 0; p < 3; ++p)
        w.start().label("protocol", NAT_LABELS[p]).value(i64{v.nat_count[p]});
    w.family("trv_nat_refused_total", "counter",
             "New translations refused: every outside port was in use.");
    for (int p = 0; p < 3; ++p) w.start().label("protocol", NAT_LABELS[p]).value(v.nat_refused[p]);

    if (v.vrrp_configured) {
        static constexpr const char *STATES[] = {"initialize", "master", "backup"};
        w.family("trv_vrrp_state", "gauge", "1 for the VRRP state this node is in.");
        // One-hot: the state whose index equals vrrp_state reports 1, in the order initialize,
        // master, backup. A state outside 0 to 2 leaves all three at 0.
        for (int s = 0; s < 3; ++s)
            w.start().label("state", STATES[s]).value(u64{v.vrrp_state == s});
        w.family("trv_vrrp_priority", "gauge", "The configured VRRP priority.");
        w.start().value(i64{v.vrrp_priority});
        w.family("trv_vrrp_effective_priority", "gauge",
                 "The VRRP priority advertised, tracking counted.");
        w.start().value(i64{v.vrrp_effective_priority});
        w.family("trv_vrrp_transitions_total", "counter", "Changes of the VRRP state.");
        w.start().value(v.vrrp_transitions);
    }

    w.family("trv_log_lines_dropped_total", "counter",
             "Log lines the system log queue had no room for.");
    // The last family, so the output ends with this sample's line feed.
    w.start().value(v.log_dropped);
}

} // namespace trv
