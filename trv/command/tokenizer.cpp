/*
 * Splits a command line into tokens by cutting it in place, and checks which written form of a
 * value reads back unchanged. token_text and text_savable decide this by running a Tokenizer over
 * each candidate text, bare or quoted, and keeping the first that yields exactly the value as the
 * only token.
 */
#include "trv/command/tokenizer.hpp"

#include <cstring>
#include <utility>
#include <vector>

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
        // A quote-then-comma word keeps its quotes and runs on to the next white space, so "a b",5
        // comes back whole.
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
    // Writing '\0' over the separator ends this token, and stepping past it lets the next call
    // resume there.
    if (*p_) *p_++ = '\0';
    return tok;
}

namespace {
// Whether `text`, alone at the end of a line, reads back as exactly `value`
// and nothing after it.
bool reads_back(const std::string &text, const char *value) {
    std::vector<char> line(text.begin(), text.end());
    line.push_back('\0');
    Tokenizer tok(line.data());
    const char *first = tok.next();
    // A second token means the text is more than one value.
    return first && strcmp(first, value) == 0 && strcmp(first, "//") != 0 && !tok.next();
}
} // namespace

std::optional<std::string> token_text(const char *value, bool quote_first) {
    // A line feed would split the line when it is read back, so neither form can hold the value.
    if (strchr(value, '\n')) return std::nullopt;
    std::string bare = value, quoted = "\"" + bare + "\"";
    const std::string *order[] = {&bare, &quoted};
    if (quote_first) std::swap(order[0], order[1]);
    for (const std::string *text : order)
        if (reads_back(*text, value)) return *text;
    return std::nullopt;
}

bool text_savable(const char *value, size_t size) {
    if (size == 0) return false;
    // strnlen stops at size - 1 characters, which is what the command keeps.
    std::string stored(value, strnlen(value, size - 1));
    return token_text(stored.c_str(), true).has_value();
}

} // namespace trv
