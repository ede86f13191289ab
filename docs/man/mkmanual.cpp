// Writes trv.conf(5) from its template, with the command and parameter
// sections taken from the tables that `help` and `set` use, so that the
// manual and the daemon cannot disagree.
#include "trv/command/help.hpp"
#include "trv/command/params.hpp"
#include "trv/common/out.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: trv_mkmanual <template> <page>\n");
        return 64;
    }
    std::ifstream in(argv[1]);
    std::stringstream text;
    text << in.rdbuf();
    std::string page = text.str();
    trv::StrOut commands, parameters;
    trv::help_manual(commands);
    trv::param_manual(parameters);
    for (auto [mark, with] : {std::pair{std::string("@COMMANDS@\n"), commands.text},
                              std::pair{std::string("@PARAMETERS@\n"), parameters.text}}) {
        size_t at = page.find(mark);
        if (at == std::string::npos) {
            fprintf(stderr, "trv_mkmanual: %s has no %s", argv[1], mark.c_str());
            return 65;
        }
        page.replace(at, mark.size(), with);
    }
    std::ofstream out(argv[2]);
    out << page;
    return out ? 0 : 74;
}
