/*
 * Fills the daemon's release numbers and creation date from the build's revision keywords, and
 * prints the banner with the usage line on standard error.
 */
#include "trv/common/out.hpp"
#include "trv/common/process_exit.hpp"
#include "trv/diag/show.hpp"
#include "trv/process/process.hpp"
#include "trv/process/trv.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace trv {

bool initialize_release_variables(Trv &t, const char *revision, const char *date) {
    // "$Date: 2026/12/16 08:00:00 $": the ten characters after the first seven.
    size_t dl = strlen(date);
    // What follows the seventh character, as much as the field holds; a date of seven characters
    // or fewer leaves it empty.
    snprintf(t.set.creation_date, sizeof t.set.creation_date, "%s", dl > 7 ? date + 7 : "");

    // "$Revision: 1.896 $": the second blank-separated word is the release.
    std::string rev(revision);
    // Kept when the revision has no blank or nothing after it, giving release 0.0.
    std::string word = "0.0";
    size_t a = rev.find(' ');
    if (a != std::string::npos) {
        size_t b = rev.find_first_not_of(' ', a);
        if (b != std::string::npos) {
            size_t e = rev.find(' ', b);
            word = rev.substr(b, e == std::string::npos ? std::string::npos : e - b);
        }
    }
    t.set.release_major = atoi(word.c_str());
    // The minor number starts at the word's third character: "1.896" gives major 1 and minor 896.
    t.set.release_minor = word.size() > 2 ? atoi(word.c_str() + 2) : 0;
    return true;
}

void print_usage(const Trv &t) {
    StrOut s;
    show_banner(t, s);
    s.put("  usage: trv [-df] start|stop|restart|status|control [instance]\n\n");
    fputs(s.text.c_str(), stderr);
}

} // namespace trv
