#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace trv {

// Splits a command line into tokens, cutting the line in place.
//  - white space separates tokens;
//  - "a b" is one token without its quotes, "" an empty token; behind the
//    closing quote the next token starts at once;
//  - a closing quote followed by a comma ("cmd -x",5,3) keeps both quotes and
//    runs on to the next white space: the script form that handlers take apart;
//  - an unclosed quote makes the rest of the line one token.
class Tokenizer {
  public:
    explicit Tokenizer(char *line) : p_(line) {}
    char *next(); // the next token, or nullptr at the end of the line

  private:
    char *p_;
};

// How a value is written into a command line so that the tokenizer gives it
// back unchanged, as one token at the end of its line: bare, or in double
// quotes, whichever reads back, trying the quoted form first when
// `quote_first`. Nothing exists for a value with a line feed, for "//"
// (which ends a line however it is written), or for one that begins with a
// double quote but is not a whole quoted-then-comma word: there is no
// escape.
std::optional<std::string> token_text(const char *value, bool quote_first);

// A text that a command stores cut to `size` - 1 characters: whether what is
// stored can be written back by token_text.
bool text_savable(const char *value, size_t size);

} // namespace trv
