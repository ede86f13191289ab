// Arbitrary command lines into the tokenizer, which cuts them in place.
#include "trv/command/tokenizer.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<char> line(data, data + size);
    line.push_back('\0');
    trv::Tokenizer tok(line.data());
    while (tok.next()) {
    }
    return 0;
}
