/*
 * Reads the first HTTP/1.x request out of whatever bytes a connection holds and decides what to
 * answer. http_read_request first scans for the blank line that ends the head, then reads the
 * request line and headers through small helpers for token checks, case-insensitive compares,
 * trimming, comma lists and line splitting. It returns a verdict and how many bytes the request
 * took. The other three functions turn a verdict into a status line with headers, an error body
 * text, and whether the connection closes; http_response_head consults http_closes, so the two
 * agree.
 */
#include "trv/metrics/http_request.hpp"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace trv {

namespace {

using std::string_view;

bool tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // strchr also matches the terminating NUL, so the '\0' test keeps a NUL byte from counting as
    // a token character.
    return c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool token(string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!tchar(c)) return false;
    return true;
}

// ASCII-only lowering, independent of the C locale, so header names compare the same everywhere.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same(string_view a, string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

string_view trim(string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Whether a comma-separated header value lists `word`.
bool lists(string_view value, string_view word) {
    // Each element is trimmed and compared without case, so "keep-alive, Close" matches "close" at
    // its second element; when no comma is left, substr(0, npos) takes the rest.
    while (!value.empty()) {
        size_t comma = value.find(',');
        if (same(trim(value.substr(0, comma)), word)) return true;
        if (comma == string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

// The next line, without its line end (CRLF, or a bare LF, which servers
// may take as one); false when the input holds no line end yet.
bool next_line(string_view &rest, string_view &line) {
    size_t lf = rest.find('\n');
    if (lf == string_view::npos) return false;
    line = rest.substr(0, lf);
    // Only a CR directly before the LF is stripped; a CR elsewhere stays in the line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    rest.remove_prefix(lf + 1);
    return true;
}

// consumed stays 0 and keep_alive false, so the caller takes no bytes and closes.
HTTPREQUEST fail(HttpVerdict v) {
    HTTPREQUEST r;
    r.verdict = v;
    return r;
}

// The path of the request target: origin form, or absolute form whose
// authority is left aside; the query does not count.
bool target_path(string_view target, string_view &path) {
    for (char c : target)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
    if (target.substr(0, 7) == "http://" || target.substr(0, 8) == "https://") {
        size_t slash = target.find('/', target.find("//") + 2);
        target = slash == string_view::npos ? string_view("/") : target.substr(slash);
    }
    if (target.empty() || target.front() != '/') return false;
    path = target.substr(0, target.find('?'));
    return true;
}

} // namespace

HTTPREQUEST http_read_request(const char *data, size_t length) {
    string_view rest(data, length);
    // Empty lines before a request line are passed over.
    while (!rest.empty() && (rest.front() == '\r' || rest.front() == '\n')) {
        // A CR must be followed by LF; a lone CR is refused.
        if (rest.front() == '\r' && rest.size() > 1 && rest[1] != '\n')
            return fail(HttpVerdict::BAD_REQUEST);
        rest.remove_prefix(1);
    }
    string_view line;
    bool head_ended = false;
    {
        // Find the end of the head before reading any of it.
        string_view scan = rest, l;
        bool first = true;
        while (next_line(scan, l)) {
            if (l.empty() && !first) {
                head_ended = true;
                break;
            }
            first = false;
        }
        size_t head_length = length - scan.size();
        if (head_length > HTTP_HEAD_MAX || (!head_ended && length >= HTTP_HEAD_MAX))
            return fail(HttpVerdict::TOO_LARGE);
        if (!head_ended) return HTTPREQUEST{};
    }

    // The request line: method, target and version between single blanks.
    next_line(rest, line);
    size_t sp1 = line.find(' ');
    // Exactly two single blanks: "GET /metrics HTTP/1.1" splits at 3 and 12; a missing or third
    // blank is a bad request.
    size_t sp2 = sp1 == string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == string_view::npos || line.find(' ', sp2 + 1) != string_view::npos)
        return fail(HttpVerdict::BAD_REQUEST);
    string_view method = line.substr(0, sp1);
    string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    string_view version = line.substr(sp2 + 1);
    string_view path;
    if (!token(method) || !target_path(target, path)) return fail(HttpVerdict::BAD_REQUEST);
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' ||
        version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9')
        return fail(HttpVerdict::BAD_REQUEST);
    // A well-formed version with another major, such as "HTTP/2.0", gets 505; any minor other than
    // 0 is read as HTTP/1.1.
    if (version[5] != '1') return fail(HttpVerdict::BAD_VERSION);
    bool http11 = version[7] != '0';

    // The headers this server acts on; the others are read for their form
    // only.
    int hosts = 0;
    // HTTP/1.0 starts out closing, since no keep-alive header is read; only "close" in Connection
    // changes the default for 1.1.
    bool close = !http11, chunked = false, has_length = false;
    size_t body = 0;
    // Ends at the blank line found by the scan, leaving `rest` at the start of the body.
    while (next_line(rest, line) && !line.empty()) {
        size_t colon = line.find(':');
        // A folded line (starting with a blank) or a name with blanks
        // around it could be read differently by a proxy in front.
        if (colon == string_view::npos || !token(line.substr(0, colon)))
            return fail(HttpVerdict::BAD_REQUEST);
        string_view name = line.substr(0, colon);
        string_view value = trim(line.substr(colon + 1));
        for (char c : value)
            if ((static_cast<unsigned char>(c) < ' ' && c != '\t') || c == 0x7f)
                return fail(HttpVerdict::BAD_REQUEST);
        if (same(name, "host")) {
            ++hosts;
        } else if (same(name, "connection")) {
            if (lists(value, "close")) close = true;
        } else if (same(name, "transfer-encoding")) {
            // Any Transfer-Encoding value counts as a coding, whatever it names.
            chunked = true;
        } else if (same(name, "content-length")) {
            // Over nine characters, an all-digit value is well formed but too large (413) and
            // anything else malformed (400); nine digits keep n below 10^9, so the arithmetic
            // below cannot overflow.
            if (value.empty() || value.size() > 9) {
                if (value.empty()) return fail(HttpVerdict::BAD_REQUEST);
                for (char c : value)
                    if (c < '0' || c > '9') return fail(HttpVerdict::BAD_REQUEST);
                return fail(HttpVerdict::BODY_TOO_LARGE);
            }
            size_t n = 0;
            for (char c : value) {
                if (c < '0' || c > '9') return fail(HttpVerdict::BAD_REQUEST);
                n = n * 10 + static_cast<size_t>(c - '0');
            }
            // Two lengths that differ leave the end of the request open.
            if (has_length && n != body) return fail(HttpVerdict::BAD_REQUEST);
            has_length = true;
            body = n;
        }
    }
    // A request with both a length and a coding is refused rather than one of them chosen.
    if (chunked && has_length) return fail(HttpVerdict::BAD_REQUEST);
    if (chunked) return fail(HttpVerdict::NOT_IMPLEMENTED);
    // HTTP/1.1 needs exactly one Host; HTTP/1.0 may have none but never two.
    if (http11 && hosts != 1) return fail(HttpVerdict::BAD_REQUEST);
    if (hosts > 1) return fail(HttpVerdict::BAD_REQUEST);
    if (body > HTTP_HEAD_MAX) return fail(HttpVerdict::BODY_TOO_LARGE);
    // With 120 bytes, a head of 100 and Content-Length 30, only 20 body bytes are here, so
    // NEED_MORE is returned.
    size_t head_length = length - rest.size();
    if (length - head_length < body) return HTTPREQUEST{};

    HTTPREQUEST r;
    // The body is skipped, not kept; a pipelined request starts right behind it.
    r.consumed = head_length + body;
    r.keep_alive = !close;
    r.head = method == "HEAD";
    // The method is checked before the path, and case-sensitively, so "POST /x" and "get /metrics"
    // both get 405.
    if (method != "GET" && method != "HEAD")
        r.verdict = HttpVerdict::NOT_ALLOWED;
    else if (path != "/metrics")
        r.verdict = HttpVerdict::NOT_FOUND;
    else
        r.verdict = r.head ? HttpVerdict::HEAD : HttpVerdict::GET;
    return r;
}

// Only the four verdicts of a well-formed request keep the connection; every error, and NEED_MORE,
// closes it.
bool http_closes(HttpVerdict v) {
    switch (v) {
    case HttpVerdict::GET:
    case HttpVerdict::HEAD:
    case HttpVerdict::NOT_FOUND:
    case HttpVerdict::NOT_ALLOWED:
        return false;
    default:
        return true;
    }
}

const char *http_error_body(HttpVerdict v) {
    switch (v) {
    case HttpVerdict::NOT_FOUND:
        return "not found: metrics are at /metrics\n";
    case HttpVerdict::NOT_ALLOWED:
        return "method not allowed\n";
    case HttpVerdict::BAD_REQUEST:
        return "bad request\n";
    case HttpVerdict::TOO_LARGE:
        return "request header fields too large\n";
    case HttpVerdict::BODY_TOO_LARGE:
        return "content too large\n";
    case HttpVerdict::BAD_VERSION:
        return "HTTP version not supported\n";
    case HttpVerdict::NOT_IMPLEMENTED:
        return "transfer coding not implemented\n";
    default:
        return "";
    }
}

std::string http_response_head(const HTTPREQUEST &r, size_t body_length) {
    const char *status = "200 OK";
    switch (r.verdict) {
    case HttpVerdict::NOT_FOUND:
        status = "404 Not Found";
        break;
    case HttpVerdict::NOT_ALLOWED:
        status = "405 Method Not Allowed";
        break;
    case HttpVerdict::BAD_REQUEST:
        status = "400 Bad Request";
        break;
    case HttpVerdict::TOO_LARGE:
        status = "431 Request Header Fields Too Large";
        break;
    case HttpVerdict::BODY_TOO_LARGE:
        status = "413 Content Too Large";
        break;
    case HttpVerdict::BAD_VERSION:
        status = "505 HTTP Version Not Supported";
        break;
    case HttpVerdict::NOT_IMPLEMENTED:
        status = "501 Not Implemented";
        break;
    default:
        break;
    }
    // Only the exposition carries the version=0.0.4 content type; error texts are plain text.
    bool metrics = r.verdict == HttpVerdict::GET || r.verdict == HttpVerdict::HEAD;
    char length[32];
    snprintf(length, sizeof length, "%zu", body_length);
    std::string h = "HTTP/1.1 ";
    h += status;
    h += "\r\nContent-Type: ";
    h += metrics ? "text/plain; version=0.0.4; charset=utf-8" : "text/plain; charset=utf-8";
    h += "\r\nContent-Length: ";
    h += length;
    if (r.verdict == HttpVerdict::NOT_ALLOWED) h += "\r\nAllow: GET, HEAD";
    // Either the request's own wish or a closing verdict adds the header, so the client knows the
    // server will close.
    if (!r.keep_alive || http_closes(r.verdict)) h += "\r\nConnection: close";
    h += "\r\n\r\n";
    return h;
}

} // namespace trv
