/*
 * Checks the command interpreter's help output through the test fixture's Daemon, whose out()
 * returns what a command line prints and errtext() any pending error text. One group pins the
 * fixed table layout of every listing, another the resolution of abbreviated topic words and of
 * the "?" and "show" shorthands, another the exact topic index and edge texts, and the last that
 * an unknown topic is answered as plain output. Each test builds its own Daemon, and each compares
 * whole texts or single lines, so any wording change in the help tables surfaces here.
 */
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using trv::test::Daemon;

// Splits on '\n' with getline, so a trailing newline yields no empty final element and "a\nb\n"
// gives two lines, which keeps the line counts below exact.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

// The exact reply for any topic that does not resolve; compared whole, so its wording and trailing
// newline are part of the contract.
const char INVALID_TOPIC[] = "invalid help topic, try \"help ?\" for a list of available topics\n";

// Operators read these listings as one table, so every line of every listing
// must put its description in column 34 behind a syntax of at most 30 bytes.
TEST(Help, EveryLineKeepsTheColumnLayout) {
    Daemon d;
    const std::vector<std::string> listings = {"help",        "help ?",       "help cledit",
                                               "help vrrp",   "help network", "help gateway",
                                               "help server", "help target",  "help show"};
    // Each listing must be non-empty and end in a newline before its lines are split, so a missing
    // final newline fails here and not as a short last line.
    for (const std::string &cmd : listings) {
        std::string text = d.out(cmd);
        ASSERT_FALSE(text.empty()) << cmd;
        ASSERT_EQ(text.back(), '\n') << cmd;
        for (const std::string &l : lines(text)) {
            // Entry lines start with two blanks; headers such as "available help topics:" do not
            // and are skipped.
            if (l.rfind("  ", 0) != 0) continue; // the header lines
            SCOPED_TRACE(cmd + ": [" + l + "]");
            // Longer than 33 bytes so that index 33 exists; a syntax-only line with no description
            // would fail here.
            ASSERT_GT(l.size(), 33u);
            EXPECT_NE(l[2], ' ');
            // Index 2 holds the syntax's first byte, so indexes 2 to 31 give the syntax at most 30
            // bytes and index 32 must be the separating blank; index 33 is column 34.
            EXPECT_EQ(l[32], ' ') << "syntax longer than 30";
            EXPECT_NE(l[33], ' ') << "description not in column 34";
        }
    }
}

// Abbreviations follow the fixed matching order, which differs from the
// listing order of `help ?`; each short form must land on its topic.
TEST(Help, TopicWordsResolveByPrefixInMatchingOrder) {
    // Every abbreviated form must print exactly what its full form prints, and the line count and
    // first line pin which listing that is: "help s" gives server's 31 lines, while show needs
    // "help sh". "?" alone equals "help", and both "show" and "show ?" equal "help show".
    Daemon d;
    struct Case {
        const char *line;
        const char *same_as;
        size_t count; // lines printed
        const char *first;
    };
    const Case cases[] = {
        {"help s", "help server", 31,
         "  server <n> backup <t>          specify one single backup target"},
        {"help sh", "help show", 27, "  show arphash                   show arp hashtable"},
        {"help c", "help cledit", 12,
         "  arrow up                       move up to previous command line"},
        {"help t", "help target", 30,
         "  target <n> agent <p>,<iv>,<to> perform agent operation (port,ival,tout)"},
        {"help g", "help gateway", 10,
         "  gateway alert <script>         specify gateway alert notification script"},
        {"help n", "help network", 10, "  network <n> addr <addr>        specify network address"},
        {"help v", "help vrrp", 13,
         "  vrrp bscript <script>          specify BACKUP state notify script"},
        {"? vrrp", "help vrrp", 13,
         "  vrrp bscript <script>          specify BACKUP state notify script"},
        {"help ?", "? ?", 9, "available help topics:"},
        {"?", "help", 35, "available commands, type EOF (^D) to exit:"},
        {"show", "help show", 27, "  show arphash                   show arp hashtable"},
        {"show ?", "help show", 27, "  show arphash                   show arp hashtable"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        std::string text = d.out(c.line);
        EXPECT_EQ(text, d.out(c.same_as));
        std::vector<std::string> v = lines(text);
        ASSERT_EQ(v.size(), c.count);
        EXPECT_EQ(v.front(), c.first);
        // Resolving a short form must leave no pending error text behind.
        EXPECT_TRUE(d.errtext().empty());
    }
}

// The topic list is the operator's only index: every word it offers must
// lead to a listing of its own.
TEST(Help, TopicListIsExactAndEveryTopicResolves) {
    Daemon d;
    EXPECT_EQ(d.out("help ?"),
              "available help topics:\n"
              "  ?                              show this list of available help topics\n"
              "  vrrp                           vrrp commands\n"
              "  network                        network commands\n"
              "  gateway                        default gateway commands\n"
              "  server                         virtual server commands\n"
              "  show                           information about items to show\n"
              "  target                         target (real server) commands\n"
              "  cledit                         command line editing functionality\n");
    // Walks the index printed by "help ?" itself, so a topic added to the index without a listing
    // fails here.
    for (const std::string &l : lines(d.out("help ?"))) {
        if (l.rfind("  ", 0) != 0) continue;
        // Takes the word from index 2 up to the next blank; for "  vrrp    ..." that is "vrrp",
        // and "?" resolves too.
        std::string word = l.substr(2, l.find(' ', 2) - 2);
        std::string text = d.out("help " + word);
        EXPECT_NE(text, INVALID_TOPIC) << word;
        EXPECT_FALSE(text.empty()) << word;
    }
}

TEST(Help, ExactTextsAtTheEdgesOfTheField) {
    Daemon d;
    std::string all = d.out("help");
    // The widest syntax leaves exactly one blank before its description.
    EXPECT_NE(
        all.find("\n  softdisable target <number(s)> don't create new sessions for target(s)\n"),
        std::string::npos);
    // The network and vrrp lines put quoted cross references in the description, and the server
    // line keeps the literal "" inside its syntax; all three must still keep the column.
    EXPECT_NE(
        all.find("\n  network <idx> <cmd> <value>    modify network <idx>, see \"help network\"\n"),
        std::string::npos);
    EXPECT_NE(all.find("\n  vrrp <sc> <value>              vrrp settings, see \"help vrrp\"\n"),
              std::string::npos);
    EXPECT_NE(d.out("help server")
                  .find("\n  server <n> name \"\"             remove server name (set to empty)\n"),
              std::string::npos);
    // The cledit listing has no header line, unlike "help ?" which starts with "available help
    // topics:", so the whole text is its twelve entries.
    EXPECT_EQ(d.out("help cledit"),
              "  arrow up                       move up to previous command line\n"
              "  arrow down                     move down to next command line in history\n"
              "  arrow left                     move cursor left\n"
              "  arrow right                    move cursor right\n"
              "  backspace, ^H or DEL           delete character before cursor\n"
              "  ^D                             exit to operating system shell\n"
              "  ^U                             erase all characters left of cursor\n"
              "  ^W                             erase word left of cursor\n"
              "  Home or ^A                     move cursor to start of line\n"
              "  End or ^E                      move cursor to end of line\n"
              "  Delete                         delete character under cursor\n"
              "  ^K                             erase all characters from cursor to end\n");
}

// An unknown topic is answered, not failed: no ERROR line and no pending
// error text that a configuration load would log.
TEST(Help, UnknownTopicIsPlainOutput) {
    Daemon d;
    // Three kinds of miss: a word that prefixes no topic, a word longer than a topic ("servers"),
    // and a topic word with trailing characters ("showx"); none may resolve by prefix.
    for (const char *line : {"help x", "? servers", "help showx"}) {
        SCOPED_TRACE(line);
        std::string text = d.out(line);
        EXPECT_EQ(text, INVALID_TOPIC);
        EXPECT_EQ(text.find("ERROR"), std::string::npos);
        EXPECT_TRUE(d.errtext().empty());
    }
}

} // namespace
