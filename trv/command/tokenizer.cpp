#include "trv/command/tokenizer.hpp"

#include <cstring>

namespace trv {

namespace {
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
} // namespace

char *Tokenizer::next() {
    if (!p_) return nullptr;
    while (is_space(*p_)) ++p_;
    if (*p_ == '\0') return nullptr;

    if (*p_ == '"') {
        char *start = p_ + 1;
        char *close = strchr(start, '"');
        if (!close) {
            // The rest of the line, without the line end a file line carries.
            char *end = start + strlen(start);
            while (end > start && (end[-1] == '\n' || end[-1] == '\r')) *--end = '\0';
            p_ = start + strlen(start);
            return start;
        }
        if (close[1] == ',') {
            char *tok = p_;
            char *q = close + 1;
            while (*q && !is_space(*q)) ++q;
            if (*q) *q++ = '\0';
            p_ = q;
            return tok;
        }
        *close = '\0';
        p_ = close + 1;
        return start;
    }

    char *tok = p_;
    while (*p_ && !is_space(*p_)) ++p_;
    if (*p_) *p_++ = '\0';
    return tok;
}

} // namespace trv
