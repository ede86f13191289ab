/*
 * Parses the command line into Options by hand, following the POSIX option rules, and holds the
 * usage text. parse_options walks the words and looks each option letter up in OPTSTRING to learn
 * whether it takes an argument. It hands each letter to apply, which sets the matching field.
 * Later letters overwrite earlier ones, so "-0 -2" leaves load_index at 2. Every word after the
 * options becomes an operand.
 */
#include "trvagent/options.hpp"

#include <cstring>

namespace trvagent {

namespace {

// A letter followed by ':' takes an argument, so only b, c and t do.
constexpr const char OPTSTRING[] = "012b:fdc:rt:";

void apply(Options &opts, char opt, const char *arg) {
    switch (opt) {
    case '0':
        opts.load_index = 0;
        break;
    case '1':
        opts.load_index = 1;
        break;
    case '2':
        opts.load_index = 2;
        break;
    case 'b':
        opts.bind_address = arg;
        break;
    case 'c':
        opts.command = arg;
        break;
    case 'd':
        // Debug forces foreground, because debug output goes to stderr and detaching would point
        // stderr at /dev/null.
        opts.debug = opts.foreground = true;
        break;
    case 'f':
        opts.foreground = true;
        break;
    case 'r':
        opts.request = true;
        break;
    case 't':
        opts.target_id = arg;
        break;
    // parse_options passes only letters found in OPTSTRING, so this branch is not reached from
    // there.
    default:
        break;
    }
}

} // namespace

bool parse_options(int argc, const char *const *argv, Options &opts) {
    int i = 1;
    for (; i < argc; ++i) {
        const char *word = argv[i];
        if (strcmp(word, "--") == 0) {
            ++i;
            break;
        }
        // A word that does not start with '-', or a lone "-", is the first operand. It and every
        // word after it become operands, even words that start with '-'.
        if (word[0] != '-' || word[1] == '\0') break;
        for (const char *p = word + 1; *p; ++p) {
            // ':' is refused by hand because strchr would find it in OPTSTRING and take it for an
            // option letter.
            const char *entry = *p == ':' ? nullptr : strchr(OPTSTRING, *p);
            if (!entry) return false;
            if (entry[1] != ':') {
                apply(opts, *p, nullptr);
                continue;
            }
            // The argument is the rest of the word ("-bhost") or else the next word ("-b host"),
            // which ++i consumes. For "-fb host", f is applied first and then b takes "host".
            const char *arg = p[1] ? p + 1 : (i + 1 < argc ? argv[++i] : nullptr);
            if (!arg) return false;
            apply(opts, *p, arg);
            // The argument has used up the rest of the word, so no more letters are read from it.
            break;
        }
    }
    for (; i < argc; ++i) opts.operands.emplace_back(argv[i]);
    return true;
}

const char USAGE_TEXT[] = "\n"
                          "  $Revision: 1.44 $\n"
                          "\n"
                          "  usage:\n"
                          "    server            trvagent <options>    port\n"
                          "    request (test)    trvagent <options> -r address:port\n"
                          "  options:\n"
                          "    -0                return 1 minute load avg    (server,default)\n"
                          "    -1                return 5 minute load avg    (server)\n"
                          "    -2                return 15 minute load avg   (server)\n"
                          "    -f                stay in foreground          (server)\n"
                          "    -b <address>      specify bind address        (both)\n"
                          "    -c <command>      specify command             (server)\n"
                          "    -d                enable debug and foreground (both)\n"
                          "    -t <targetid>     specify targetid            (request)\n"
                          "\n";

void print_usage(FILE *err) {
    fputs(USAGE_TEXT, err);
}

} // namespace trvagent
