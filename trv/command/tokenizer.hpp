#pragma once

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

} // namespace trv
