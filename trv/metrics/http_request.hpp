// Reading HTTP/1.x requests for the metrics endpoint: a pure function over
// the bytes a connection has received so far, so that any split of the
// input, and any input at all, can be tried against it.
#pragma once

#include <cstddef>
#include <string>

namespace trv {

// The most bytes of one request's line and headers; a longer head is
// refused (431) and the connection closed.
constexpr size_t HTTP_HEAD_MAX = 8192;

enum class HttpVerdict {
    NEED_MORE,      // no whole request yet: read on
    GET,            // GET /metrics
    HEAD,           // HEAD /metrics
    NOT_FOUND,      // a well-formed request for another path (404)
    NOT_ALLOWED,    // a method other than GET and HEAD (405)
    BAD_REQUEST,    // not HTTP/1.x, or malformed (400)
    TOO_LARGE,      // the head passes HTTP_HEAD_MAX (431)
    BODY_TOO_LARGE, // a body longer than HTTP_HEAD_MAX (413)
    BAD_VERSION,    // not HTTP/1 (505)
    NOT_IMPLEMENTED // a body in a transfer coding (501)
};

struct HTTPREQUEST {
    HttpVerdict verdict = HttpVerdict::NEED_MORE;
    // Bytes this request takes from the input, its body included; the next
    // request (pipelined) starts behind them. 0 unless a request was read.
    size_t consumed = 0;
    // The connection stays open after the answer: HTTP/1.1 without
    // "Connection: close". Never after a malformed request.
    bool keep_alive = false;
    bool head = false; // asked with HEAD: the answer carries no body
};

// Reads the first request in `data`.
HTTPREQUEST http_read_request(const char *data, size_t length);

// The status line and headers of an answer to `r` (its status chosen from
// the verdict), for a body of `body_length` bytes; for GET the body follows,
// for HEAD and every error nothing but the headers' promise of it.
std::string http_response_head(const HTTPREQUEST &r, size_t body_length);
// The body of an error answer (text); empty for GET and HEAD.
const char *http_error_body(HttpVerdict v);
// The connection closes after the answer to this verdict: the input behind
// a request that could not be read cannot be trusted to start a new one.
bool http_closes(HttpVerdict v);

} // namespace trv
