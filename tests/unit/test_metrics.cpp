// The metrics endpoint: the exposition of a published view, the HTTP request
// reader, and the `set metrics` setting with what the main thread publishes.
#include "fixture.hpp"
#include "framebuilder.hpp"
#include "trv/common/clock.hpp"
#include "trv/engine/sessions.hpp"
#include "trv/metrics/exposition.hpp"
#include "trv/metrics/http_request.hpp"
#include "trv/metrics/metrics.hpp"
#include "trv/metrics/metrics_types.hpp"
#include "trv/process/process.hpp"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>

using trv::test::ip4;

namespace {

// Builds a view with one interface, one server and two targets: target 1 has every field set, and
// target 3 has only its number, address, weight and agent fields. Any field not assigned here
// keeps whatever the default construction of the view leaves. The expected text in the next test
// shows those fields as zero, "any" or empty.
std::unique_ptr<trv::METRICSVIEW> small_view() {
    auto v = std::make_unique<trv::METRICSVIEW>();
    v->release_major = 1;
    v->release_minor = 2;
    snprintf(v->created, sizeof v->created, "2026-12-01");
    v->uptime = 42;
    v->workers = 3;
    v->nifs = 1;
    // In order: the interface name, then 10 frames and 1000 bytes received, 20 frames and 2000
    // bytes sent, and 1 frame left out of the dump. These are the five eth0 samples of the
    // expected text.
    v->ifs[0] = {{'e', 't', 'h', '0'}, 10, 1000, 20, 2000, 1};
    // This is the only drop reason given a count. Every other reason still renders as a 0 sample,
    // so the whole reason list shows up in the exact text.
    v->drops[trv::DROP_NO_TARGET] = 3;
    v->sessions = 2;
    v->session_max = 65536;
    v->nservers = 1;
    trv::MXSERVER &s = v->servers[0];
    s.number = 1;
    snprintf(s.name, sizeof s.name, "shop");
    s.addr = ip4("192.0.2.10");
    s.port = 80;
    s.network = 1;
    s.enabled = 1;
    s.sessions = 2;
    s.created = 5;
    v->ntargets = 2;
    trv::MXTARGET &a = v->targets[0];
    a.number = 1;
    a.server = 1;
    a.network = 1;
    // The quote and backslash in the name make the expected text prove label escaping: it must
    // render as web \"1\"\\.
    snprintf(a.name, sizeof a.name, "web \"1\"\\");
    a.addr = ip4("10.0.0.1");
    a.port = 8080;
    a.enabled = a.up = 1;
    a.weight = 2;
    // All checks start as NONE so that only the three set below render. A check left at NONE gives
    // no trv_target_check_up line at all.
    for (int8_t &c : a.checks) c = trv::MCHECK_NONE;
    // ARP and TCP open pass and ping fails. This gives the samples 1, 0 and 1 for target 1 in the
    // expected text.
    a.checks[trv::MC_ARP] = a.checks[trv::MC_TCPOPEN] = trv::MCHECK_UP;
    a.checks[trv::MC_PING] = trv::MCHECK_DOWN;
    a.sessions = 2;
    a.created = 4;
    a.frames_to = 7;
    a.bytes_to = 700;
    a.frames_from = 6;
    a.bytes_from = 600;
    // Target 3 has no name, port or network, and its server is -1. The expected text renders its
    // port and server as "any", its network as "0" and its name as empty. It is not enabled, so
    // its enabled and up gauges are 0.
    trv::MXTARGET &b = v->targets[1];
    b.number = 3;
    b.server = -1;
    b.addr = ip4("10.0.0.3");
    b.weight = 1;
    // Only a target with its agent configured gets a trv_target_agent_value sample. Target 1 has
    // none, and target 3 reports its agent value of -1 as it stands.
    b.agent_configured = 1;
    b.agent = -1;
    for (int8_t &c : b.checks) c = trv::MCHECK_NONE;
    // Target 3 is not up, yet its configured checks still render as 0 and 1. The check gauges
    // follow each check, not the target's state.
    b.checks[trv::MC_AGENT] = trv::MCHECK_DOWN;
    b.checks[trv::MC_SCRIPT] = trv::MCHECK_UP;
    v->gateway_configured = 1;
    v->gateway_up = 1;
    for (int8_t &c : v->gateway_checks) c = trv::MCHECK_NONE;
    // Ping is the gateway's only configured check, so trv_gateway_check_up has just the ping
    // sample.
    v->gateway_checks[trv::MC_PING] = trv::MCHECK_UP;
    // Index 0 renders as protocol tcp and index 1 as udp. So these give tcp 5 translations and udp
    // 9 refusals, and the remaining protocol samples are 0.
    v->nat_count[0] = 5;
    v->nat_refused[1] = 9;
    v->vrrp_configured = 1;
    // The state family renders one sample per state, and only the state held gets 1. Here master
    // is 1, and initialize and backup are 0.
    v->vrrp_state = trv::VRRP_MASTER;
    v->vrrp_priority = 100;
    v->vrrp_effective_priority = 90;
    v->vrrp_transitions = 3;
    v->log_dropped = 4;
    return v;
}

// Compares the whole rendering byte for byte. Any change to the family order, the HELP wording,
// label order or a family's presence changes this text.
TEST(MetricsExposition, SmallStateGivesExactText) {
    std::string text;
    // The view from small_view() is a temporary and lives until the end of this full expression.
    // That is long enough for the render.
    trv::metrics_render(*small_view(), text);
    // Every family has its HELP and TYPE lines, also without samples; the
    // zero drop counts are there so that a rate over them starts at once.
    EXPECT_EQ(text, R"(# HELP trv_build_info The release of the running daemon.
# TYPE trv_build_info gauge
trv_build_info{version="1.2",created="2026-12-01"} 1
# HELP trv_uptime_seconds Seconds the daemon has been running.
# TYPE trv_uptime_seconds gauge
trv_uptime_seconds 42
# HELP trv_workers Threads that forward frames (workers).
# TYPE trv_workers gauge
trv_workers 3
# HELP trv_interface_frames_received_total Frames read from the interface.
# TYPE trv_interface_frames_received_total counter
trv_interface_frames_received_total{interface="eth0"} 10
# HELP trv_interface_received_bytes_total Bytes read from the interface.
# TYPE trv_interface_received_bytes_total counter
trv_interface_received_bytes_total{interface="eth0"} 1000
# HELP trv_interface_frames_sent_total Frames sent on the interface.
# TYPE trv_interface_frames_sent_total counter
trv_interface_frames_sent_total{interface="eth0"} 20
# HELP trv_interface_sent_bytes_total Bytes sent on the interface.
# TYPE trv_interface_sent_bytes_total counter
trv_interface_sent_bytes_total{interface="eth0"} 2000
# HELP trv_dump_frames_left_out_total Frames left out of the interface's traffic dump: its ring was full.
# TYPE trv_dump_frames_left_out_total counter
trv_dump_frames_left_out_total{interface="eth0"} 1
# HELP trv_drops_total Frames dropped, by reason.
# TYPE trv_drops_total counter
trv_drops_total{reason="short"} 0
trv_drops_total{reason="oversized"} 0
trv_drops_total{reason="mtu"} 0
trv_drops_total{reason="send_ring_full"} 0
trv_drops_total{reason="send_refused"} 0
trv_drops_total{reason="link_down"} 0
trv_drops_total{reason="own_mac"} 0
trv_drops_total{reason="vlan"} 0
trv_drops_total{reason="bad_ipv4"} 0
trv_drops_total{reason="vrrp_not_taken"} 0
trv_drops_total{reason="vrrp_backup"} 0
trv_drops_total{reason="not_attached"} 0
trv_drops_total{reason="no_target"} 3
trv_drops_total{reason="unresolved"} 0
trv_drops_total{reason="no_route"} 0
trv_drops_total{reason="not_switched"} 0
trv_drops_total{reason="same_port"} 0
trv_drops_total{reason="arp_known"} 0
trv_drops_total{reason="localvirt"} 0
trv_drops_total{reason="fragment"} 0
trv_drops_total{reason="nat_ports"} 0
trv_drops_total{reason="nat_unknown"} 0
trv_drops_total{reason="nat_protocol"} 0
trv_drops_total{reason="vrrp_check"} 0
trv_drops_total{reason="vrrp_sync_master"} 0
trv_drops_total{reason="vrrp_sync_item"} 0
trv_drops_total{reason="vrrp_sync_nat"} 0
trv_drops_total{reason="vrrp_sync_auth"} 0
trv_drops_total{reason="vrrp_sync_replay"} 0
trv_drops_total{reason="icmp_quote"} 0
trv_drops_total{reason="tunnel_df"} 0
trv_drops_total{reason="icmp_limited"} 0
trv_drops_total{reason="session_evicted"} 0
# HELP trv_sessions Sessions in the session table.
# TYPE trv_sessions gauge
trv_sessions 2
# HELP trv_sessions_max The most sessions the table holds (sessionmax).
# TYPE trv_sessions_max gauge
trv_sessions_max 65536
# HELP trv_server_info A registered virtual server: name, address and port.
# TYPE trv_server_info gauge
trv_server_info{server="1",name="shop",address="192.0.2.10",port="80",network="1"} 1
# HELP trv_server_enabled 1 when the server is enabled.
# TYPE trv_server_enabled gauge
trv_server_enabled{server="1"} 1
# HELP trv_server_sessions Sessions of the server.
# TYPE trv_server_sessions gauge
trv_server_sessions{server="1"} 2
# HELP trv_server_sessions_created_total Sessions made for the server.
# TYPE trv_server_sessions_created_total counter
trv_server_sessions_created_total{server="1"} 5
# HELP trv_target_info A registered target: name, address, port, server.
# TYPE trv_target_info gauge
trv_target_info{target="1",name="web \"1\"\\",address="10.0.0.1",port="8080",server="1",network="1"} 1
trv_target_info{target="3",name="",address="10.0.0.3",port="any",server="any",network="0"} 1
# HELP trv_target_enabled 1 when the target is enabled.
# TYPE trv_target_enabled gauge
trv_target_enabled{target="1"} 1
trv_target_enabled{target="3"} 0
# HELP trv_target_up 1 when the target is operational: enabled and every check passed.
# TYPE trv_target_up gauge
trv_target_up{target="1"} 1
trv_target_up{target="3"} 0
# HELP trv_target_weight The target's weight.
# TYPE trv_target_weight gauge
trv_target_weight{target="1"} 2
trv_target_weight{target="3"} 1
# HELP trv_target_agent_value The load figure the target's agent last reported.
# TYPE trv_target_agent_value gauge
trv_target_agent_value{target="3"} -1
# HELP trv_target_check_up 1 when a configured check of the target passes, 0 when it fails.
# TYPE trv_target_check_up gauge
trv_target_check_up{target="1",check="arp"} 1
trv_target_check_up{target="1",check="ping"} 0
trv_target_check_up{target="1",check="tcpopen"} 1
trv_target_check_up{target="3",check="agent"} 0
trv_target_check_up{target="3",check="script"} 1
# HELP trv_target_sessions Sessions of the target.
# TYPE trv_target_sessions gauge
trv_target_sessions{target="1"} 2
trv_target_sessions{target="3"} 0
# HELP trv_target_sessions_created_total Sessions given to the target.
# TYPE trv_target_sessions_created_total counter
trv_target_sessions_created_total{target="1"} 4
trv_target_sessions_created_total{target="3"} 0
# HELP trv_target_frames_sent_total Frames the balancer sent to the target.
# TYPE trv_target_frames_sent_total counter
trv_target_frames_sent_total{target="1"} 7
trv_target_frames_sent_total{target="3"} 0
# HELP trv_target_sent_bytes_total Bytes the balancer sent to the target.
# TYPE trv_target_sent_bytes_total counter
trv_target_sent_bytes_total{target="1"} 700
trv_target_sent_bytes_total{target="3"} 0
# HELP trv_target_frames_received_total Frames the balancer received from the target.
# TYPE trv_target_frames_received_total counter
trv_target_frames_received_total{target="1"} 6
trv_target_frames_received_total{target="3"} 0
# HELP trv_target_received_bytes_total Bytes the balancer received from the target.
# TYPE trv_target_received_bytes_total counter
trv_target_received_bytes_total{target="1"} 600
trv_target_received_bytes_total{target="3"} 0
# HELP trv_gateway_up 1 when the default gateway is operational.
# TYPE trv_gateway_up gauge
trv_gateway_up 1
# HELP trv_gateway_check_up 1 when a configured check of the gateway passes.
# TYPE trv_gateway_check_up gauge
trv_gateway_check_up{check="ping"} 1
# HELP trv_nat_translations Dynamic translations in use.
# TYPE trv_nat_translations gauge
trv_nat_translations{protocol="tcp"} 5
trv_nat_translations{protocol="udp"} 0
trv_nat_translations{protocol="icmp"} 0
# HELP trv_nat_refused_total New translations refused: every outside port was in use.
# TYPE trv_nat_refused_total counter
trv_nat_refused_total{protocol="tcp"} 0
trv_nat_refused_total{protocol="udp"} 9
trv_nat_refused_total{protocol="icmp"} 0
# HELP trv_vrrp_state 1 for the VRRP state this node is in.
# TYPE trv_vrrp_state gauge
trv_vrrp_state{state="initialize"} 0
trv_vrrp_state{state="master"} 1
trv_vrrp_state{state="backup"} 0
# HELP trv_vrrp_priority The configured VRRP priority.
# TYPE trv_vrrp_priority gauge
trv_vrrp_priority 100
# HELP trv_vrrp_effective_priority The VRRP priority advertised, tracking counted.
# TYPE trv_vrrp_effective_priority gauge
trv_vrrp_effective_priority 90
# HELP trv_vrrp_transitions_total Changes of the VRRP state.
# TYPE trv_vrrp_transitions_total counter
trv_vrrp_transitions_total 3
# HELP trv_log_lines_dropped_total Log lines the system log queue had no room for.
# TYPE trv_log_lines_dropped_total counter
trv_log_lines_dropped_total 4
)");
}

TEST(MetricsExposition, LabelValuesAreEscapedAndValidUtf8) {
    struct Case {
        const char *in, *out;
    };
    // Backslash, quote and newline are escaped, and valid UTF-8 passes through unchanged. Each
    // byte of an invalid sequence becomes its own three-byte replacement: the two-byte cut gives
    // two, the overlong pair two, and the three-byte surrogate three.
    const Case cases[] = {
        {"plain", "plain"},
        {"a\\b", "a\\\\b"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"two\nlines", "two\\nlines"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},                           // UTF-8 kept
        {"bad\xff", "bad\xef\xbf\xbd"},                           // a stray byte
        {"cut\xe2\x82", "cut\xef\xbf\xbd\xef\xbf\xbd"},           // a sequence cut short
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                 // an overlong slash
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}, // a surrogate
    };
    for (const Case &c : cases) {
        std::string out;
        trv::metrics_label_value(out, c.in);
        // Streaming the input as the failure message shows which case failed.
        EXPECT_EQ(out, c.out) << c.in;
    }
}

using trv::HttpVerdict;

// The fixed text around the padding is 43 bytes, so the request is n + 43 bytes long. With n =
// HTTP_HEAD_MAX - 43 the head is exactly HTTP_HEAD_MAX bytes and is accepted. One more padding
// byte makes it too large, so the limit counts the final empty line.
std::string big_header(size_t n) {
    return "GET /metrics HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(n, 'a') + "\r\n\r\n";
}

TEST(MetricsHttp, RequestReaderTable) {
    const std::string get = "GET /metrics HTTP/1.1\r\nHost: h\r\n\r\n";
    struct Case {
        const char *what;
        std::string in;
        HttpVerdict verdict;
        // ALL stands for the whole input's length and is resolved in the check below. For
        // NEED_MORE and every error verdict, the table expects 0 consumed and no keep-alive.
        size_t consumed; // of a request read; ~0: all of the input
        bool keep_alive;
    };
    // All bits set, a length no real input can have, so it cannot collide with an expected count.
    constexpr size_t ALL = ~size_t{0};
    // In these cases a request read whole consumes its body too: the POST's "abc" is skipped
    // through Content-Length. A pipelined pair consumes only the first request. HTTP/1.0 never
    // keeps the connection open, and "Close" is found inside a token list whatever its case.
    // Leading empty lines are skipped, but they still count toward HTTP_HEAD_MAX. A head with no
    // end is refused once it passes the limit rather than waited on. A body length over the bound
    // gives BODY_TOO_LARGE, not TOO_LARGE.
    const Case cases[] = {
        {"get", get, HttpVerdict::GET, ALL, true},
        {"head", "HEAD /metrics HTTP/1.1\r\nHost: h\r\n\r\n", HttpVerdict::HEAD, ALL, true},
        {"query left aside", "GET /metrics?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", HttpVerdict::GET, ALL,
         true},
        {"absolute form", "GET http://h:9400/metrics HTTP/1.1\r\nHost: h\r\n\r\n", HttpVerdict::GET,
         ALL, true},
        {"bare line feeds", "GET /metrics HTTP/1.1\nHost: h\n\n", HttpVerdict::GET, ALL, true},
        {"empty lines before", "\r\n\r\n" + get, HttpVerdict::GET, ALL, true},
        {"other path", "GET /metric HTTP/1.1\r\nHost: h\r\n\r\n", HttpVerdict::NOT_FOUND, ALL,
         true},
        {"other method, body skipped",
         "POST /metrics HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc",
         HttpVerdict::NOT_ALLOWED, ALL, true},
        {"method is case-sensitive", "get /metrics HTTP/1.1\r\nHost: h\r\n\r\n",
         HttpVerdict::NOT_ALLOWED, ALL, true},
        {"close asked", "GET /metrics HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, Close\r\n\r\n",
         HttpVerdict::GET, ALL, false},
        {"HTTP/1.0 closes", "GET /metrics HTTP/1.0\r\n\r\n", HttpVerdict::GET, ALL, false},
        {"HTTP/1.0 closes even asked not to",
         "GET /metrics HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", HttpVerdict::GET, ALL, false},
        {"pipelined: the first only", get + get, HttpVerdict::GET, get.size(), true},
        {"partial head", "GET /metrics HTTP/1.1\r\nHost: h\r\n", HttpVerdict::NEED_MORE, 0, false},
        {"partial body", "PUT /metrics HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nab",
         HttpVerdict::NEED_MORE, 0, false},
        {"no host in 1.1", "GET /metrics HTTP/1.1\r\n\r\n", HttpVerdict::BAD_REQUEST, 0, false},
        {"two hosts", "GET /metrics HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
         HttpVerdict::BAD_REQUEST, 0, false},
        {"no version", "GET /metrics\r\nHost: h\r\n\r\n", HttpVerdict::BAD_REQUEST, 0, false},
        {"two blanks", "GET  /metrics HTTP/1.1\r\nHost: h\r\n\r\n", HttpVerdict::BAD_REQUEST, 0,
         false},
        {"not a path", "GET metrics HTTP/1.1\r\nHost: h\r\n\r\n", HttpVerdict::BAD_REQUEST, 0,
         false},
        {"not HTTP", "GET /metrics FTP/1.1\r\nHost: h\r\n\r\n", HttpVerdict::BAD_REQUEST, 0, false},
        {"HTTP/2", "GET /metrics HTTP/2.0\r\nHost: h\r\n\r\n", HttpVerdict::BAD_VERSION, 0, false},
        {"folded header", "GET /metrics HTTP/1.1\r\nHost: h\r\n x\r\n\r\n",
         HttpVerdict::BAD_REQUEST, 0, false},
        {"blank before colon", "GET /metrics HTTP/1.1\r\nHost : h\r\n\r\n",
         HttpVerdict::BAD_REQUEST, 0, false},
        {"control byte in a value", std::string("GET /metrics HTTP/1.1\r\nHost: h\x01\r\n\r\n"),
         HttpVerdict::BAD_REQUEST, 0, false},
        {"lone carriage return", "\rGET /metrics HTTP/1.1\r\nHost: h\r\n\r\n",
         HttpVerdict::BAD_REQUEST, 0, false},
        {"lengths that differ",
         "GET /metrics HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
         HttpVerdict::BAD_REQUEST, 0, false},
        {"length not a number", "GET /metrics HTTP/1.1\r\nHost: h\r\nContent-Length: 1x\r\n\r\n",
         HttpVerdict::BAD_REQUEST, 0, false},
        {"length too large",
         "GET /metrics HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999\r\n\r\n",
         HttpVerdict::BODY_TOO_LARGE, 0, false},
        {"chunked body", "GET /metrics HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
         HttpVerdict::NOT_IMPLEMENTED, 0, false},
        {"head just fits", big_header(trv::HTTP_HEAD_MAX - 43), HttpVerdict::GET, ALL, true},
        {"head too large", big_header(trv::HTTP_HEAD_MAX - 42), HttpVerdict::TOO_LARGE, 0, false},
        {"endless head", "GET /metrics HTTP/1.1\r\nX: " + std::string(trv::HTTP_HEAD_MAX, 'a'),
         HttpVerdict::TOO_LARGE, 0, false},
        {"endless empty lines", std::string(trv::HTTP_HEAD_MAX, '\n'), HttpVerdict::TOO_LARGE, 0,
         false},
    };
    for (const Case &c : cases) {
        // The reader takes a pointer and a length, not a C string, so it works on input containing
        // any bytes.
        trv::HTTPREQUEST r = trv::http_read_request(c.in.data(), c.in.size());
        EXPECT_EQ(r.verdict, c.verdict) << c.what;
        // ALL is swapped for this case's own input size, so one table holds both the full and the
        // partial consumption cases.
        EXPECT_EQ(r.consumed, c.consumed == ALL ? c.in.size() : c.consumed) << c.what;
        EXPECT_EQ(r.keep_alive, c.keep_alive) << c.what;
    }
}

// However the bytes arrive, nothing is answered before the request is whole,
// and the request that follows it is read from where the first one ended.
TEST(MetricsHttp, RequestsSplitAnywhereAreReadWhole) {
    // A HEAD that still carries a 2-byte body. The reader must wait for "ab" before answering,
    // even though the verdict is known at the empty line.
    const std::string first = "HEAD /metrics HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nab";
    const std::string second = "GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    const std::string in = first + second;
    // Every proper prefix, from zero bytes up to one short of the body's end, must give NEED_MORE.
    for (size_t n = 0; n < first.size(); ++n)
        EXPECT_EQ(trv::http_read_request(in.data(), n).verdict, HttpVerdict::NEED_MORE) << n;
    trv::HTTPREQUEST r = trv::http_read_request(in.data(), in.size());
    EXPECT_EQ(r.verdict, HttpVerdict::HEAD);
    EXPECT_TRUE(r.head);
    // An ASSERT rather than an EXPECT, because the next read starts at this offset. A wrong count
    // would make the second check meaningless.
    ASSERT_EQ(r.consumed, first.size());
    // The second request starts right after the first one's body. Its path /x gives NOT_FOUND, and
    // its Connection: close turns keep-alive off.
    r = trv::http_read_request(in.data() + r.consumed, in.size() - r.consumed);
    EXPECT_EQ(r.verdict, HttpVerdict::NOT_FOUND);
    EXPECT_FALSE(r.keep_alive);
}

TEST(MetricsHttp, AnswerHeads) {
    // Parses the request and builds the answer head for a body of the given length, so each check
    // below covers the reader and the head builder together.
    auto head = [](const char *request, size_t body) {
        trv::HTTPREQUEST r = trv::http_read_request(request, strlen(request));
        return trv::http_response_head(r, body);
    };
    // A kept-alive 200 carries no Connection header. The content type is the Prometheus text
    // exposition format, version 0.0.4.
    EXPECT_EQ(head("GET /metrics HTTP/1.1\r\nHost: h\r\n\r\n", 1234),
              "HTTP/1.1 200 OK\r\n"
              "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
              "Content-Length: 1234\r\n\r\n");
    // HEAD promises the length GET would send.
    EXPECT_EQ(head("HEAD /metrics HTTP/1.0\r\n\r\n", 1234),
              "HTTP/1.1 200 OK\r\n"
              "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
              "Content-Length: 1234\r\n"
              "Connection: close\r\n\r\n");
    // A 405 lists the methods served in an Allow header, and it keeps the connection open because
    // the request was well-formed HTTP/1.1.
    EXPECT_EQ(head("DELETE /metrics HTTP/1.1\r\nHost: h\r\n\r\n", 19),
              "HTTP/1.1 405 Method Not Allowed\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "Content-Length: 19\r\n"
              "Allow: GET, HEAD\r\n\r\n");
    // No version makes the request bad, and a bad request is never kept alive, so the head adds
    // Connection: close.
    EXPECT_EQ(head("GET /metrics\r\n\r\n", 12), "HTTP/1.1 400 Bad Request\r\n"
                                                "Content-Type: text/plain; charset=utf-8\r\n"
                                                "Content-Length: 12\r\n"
                                                "Connection: close\r\n\r\n");
    // The error bodies are 19 and 12 bytes long. These match the lengths passed above, so
    // Content-Length agrees with the body that would be sent.
    EXPECT_EQ(strlen(trv::http_error_body(HttpVerdict::NOT_ALLOWED)), 19u);
    EXPECT_EQ(strlen(trv::http_error_body(HttpVerdict::BAD_REQUEST)), 12u);
}

TEST(MetricsSetting, SetShowSaveAndRefuse) {
    // Runs the command handling without a started listener, which is why a set address reads "not
    // listening yet".
    trv::test::Daemon d;
    EXPECT_EQ(d.out("show metrics"), "  metrics    off\n");
    EXPECT_EQ(d.out("set metrics 127.0.0.1:9400"), "");
    EXPECT_EQ(d.out("show metrics"), "  metrics    127.0.0.1:9400 (not listening yet)\n");
    d.run("set sessiontimeout 900");
    // sessiontimeout is listed before metrics although it was set after it. The listing order does
    // not follow the order of the set commands.
    EXPECT_EQ(d.out("show conf parameters"), "  set       sessiontimeout 900\n"
                                             "  set       metrics 127.0.0.1:9400\n");
    // Each value is refused: a missing port, port 0, port 65536, an octet over 255, trailing
    // characters, a sign, three octets and a host name.
    for (const char *bad : {"127.0.0.1", "127.0.0.1:0", "127.0.0.1:65536", "256.0.0.1:80",
                            "127.0.0.1:80x", "+1.2.3.4:80", "1.2.3:80", "localhost:80"}) {
        EXPECT_EQ(d.out(std::string("set metrics ") + bad),
                  std::string("  ERROR: metrics address ") + bad +
                      " invalid, give address:port or off\n");
    }
    // After every refusal above, the address set earlier is still in force.
    EXPECT_NE(d.out("show conf parameters").find("metrics 127.0.0.1:9400"), std::string::npos);
    d.run("set metrics 0.0.0.0:19400");
    // The full configuration also carries the setting, in the same form as the parameters listing.
    EXPECT_NE(d.out("show conf").find("\n  set       metrics 0.0.0.0:19400\n"), std::string::npos);
    d.run("set metrics off");
    // Turning the endpoint off removes its line from the configuration entirely, rather than
    // saving "off".
    EXPECT_EQ(d.out("show conf parameters"), "  set       sessiontimeout 900\n");
    d.run("set metrics 10.1.2.3:80");
    // The value d also turns the endpoint off, as the show after it proves.
    d.run("set metrics d");
    EXPECT_EQ(d.out("show metrics"), "  metrics    off\n");
}

// The view follows the tables at each tick while the endpoint is on, and at
// once when a command moves the endpoint.
TEST(MetricsSetting, PublishedViewFollowsTheTables) {
    trv::test::Daemon d;
    trv::Trv &t = d.t();
    // Moves the fixture's clock 10 seconds before asking for the uptime, so the daemon's start and
    // the later tables are not at time zero.
    d.platform.clock += 10;
    trv::uptime_seconds(t);
    // Each configuration line is accepted silently. The targets are registered but never enabled.
    for (const char *line :
         {"network 1 addr 10.0.0.0", "network 1 mask 255.255.255.0", "register network 1",
          "server 1 ipaddr 192.0.2.10", "server 1 port 80", "target 1 ipaddr 10.0.0.1",
          "target 1 tcpopen 80,1,3", "target 2 ipaddr 10.0.0.2", "target 2 weight 5",
          "register targets 1,2", "server 1 targets 1,2", "register server 1"})
        EXPECT_EQ(d.out(line), "") << line;
    // Even a tick-driven refresh publishes nothing while the setting is off, so readers get a null
    // view.
    trv::metrics_refresh(t, true);
    EXPECT_EQ(t.metrics.view.read(), nullptr); // off: nothing published
    d.run("set metrics 127.0.0.1:9400");
    // With the endpoint just set, a refresh that is not a tick still publishes a view whose
    // configuration reads as on.
    trv::metrics_refresh(t, false);
    ASSERT_NE(t.metrics.view.read(), nullptr);
    EXPECT_TRUE(t.metrics.view.read()->conf.on);

    trv::st_insert(t, t.sessions, ip4("198.51.100.1"), 0, 1, 1, 0);
    trv::st_insert(t, t.sessions, ip4("198.51.100.2"), 0, 1, 2, 0);
    // Client .2 already had a session to target 2, so the table still holds 2 sessions. Target 1's
    // created count becomes 2 and target 2's stays 1, while the server's created count is 2, not
    // 3.
    trv::st_insert(t, t.sessions, ip4("198.51.100.2"), 0, 1, 1, 0); // moved to target 1
    // The parameter as set, whether or not its threads run here.
    t.params.rows[trv::P_WORKERS].current.store(4);
    unsigned long g = t.metrics.view.generation();
    trv::metrics_refresh(t, false);
    // The sessions changed, but a refresh that is not a tick and that moved no endpoint leaves the
    // published view and its generation alone.
    EXPECT_EQ(t.metrics.view.generation(), g); // a command that moved nothing
    // A tick publishes the tables as they now stand, so the render below sees the inserted
    // sessions and the new weight.
    trv::metrics_refresh(t, true);
    std::string text;
    trv::metrics_render(*t.metrics.view.read(), text);
    for (const char *line : {
             "trv_server_sessions{server=\"1\"} 2\n",
             "trv_server_sessions_created_total{server=\"1\"} 2\n",
             "trv_target_sessions_created_total{target=\"1\"} 2\n",
             "trv_target_sessions_created_total{target=\"2\"} 1\n",
             "trv_target_weight{target=\"2\"} 5\n",
             "trv_target_enabled{target=\"1\"} 0\n",
             "trv_sessions 2\n",
             "trv_workers 4\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    // Checks run only while a target is enabled.
    EXPECT_EQ(text.find("trv_target_check_up{"), std::string::npos);
    // The sessions line of the server display shows the same 2 as the published server gauge, so
    // both read the same table.
    EXPECT_EQ(d.out("show server 1").substr(d.out("show server 1").rfind("  sessions")),
              "  sessions  2\n");
}

} // namespace
