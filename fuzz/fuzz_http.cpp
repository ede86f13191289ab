// Arbitrary bytes as what a metrics connection received: every request the
// reader finds in them, one behind the other as a pipelining client sends
// them, and the answer head for each.
#include "trv/metrics/http_request.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A connection holds at most two heads' worth before it is answered.
    if (size > 2 * trv::HTTP_HEAD_MAX + 64) size = 2 * trv::HTTP_HEAD_MAX + 64;
    const char *p = reinterpret_cast<const char *>(data);
    size_t left = size;
    for (;;) {
        trv::HTTPREQUEST r = trv::http_read_request(p, left);
        if (r.consumed > left) abort();
        bool request = r.verdict == trv::HttpVerdict::GET || r.verdict == trv::HttpVerdict::HEAD ||
                       r.verdict == trv::HttpVerdict::NOT_FOUND ||
                       r.verdict == trv::HttpVerdict::NOT_ALLOWED;
        // A request read takes bytes; anything else takes none and closes.
        if (request != (r.consumed > 0)) abort();
        if (!request && r.keep_alive) abort();
        if (r.verdict == trv::HttpVerdict::NEED_MORE) break;
        std::string head = trv::http_response_head(r, left);
        if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) abort();
        if (!request || !r.keep_alive) break;
        p += r.consumed;
        left -= r.consumed;
    }
    return 0;
}
