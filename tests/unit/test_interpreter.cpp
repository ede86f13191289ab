#include "fixture.hpp"
#include "trv/command/cmdhash.hpp"
#include "trv/command/interpreter.hpp"
#include "trv/command/tokenizer.hpp"
#include "trv/process/process.hpp"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using trv::test::Daemon;

namespace {

std::vector<std::string> tokens(std::string line) {
    std::vector<std::string> v;
    trv::Tokenizer tok(line.data());
    while (const char *w = tok.next()) v.emplace_back(w);
    return v;
}

using Tokens = std::vector<std::string>;

TEST(Tokenizer, SplitsQuotesAndTheScriptForm) {
    struct Case {
        const char *line;
        Tokens want;
    };
    const Case cases[] = {
        {"show   log", {"show", "log"}},
        {" \t\v\f show\r\n", {"show"}},
        {"", {}},
        {"   \n", {}},
        {"name \"web farm\"", {"name", "web farm"}},
        {"name \"\"", {"name", ""}},
        // behind a closing quote the next token starts at once
        {"\"ab\"cd ef", {"ab", "cd", "ef"}},
        // quoted command followed by a comma keeps its quotes to the blank
        {"script \"chk -x 1\",5,3 more", {"script", "\"chk -x 1\",5,3", "more"}},
        // an unclosed quote takes the rest of the line, without its line end
        {"name \"web farm\n", {"name", "web farm"}},
        {"a \"b c", {"a", "b c"}},
        {"a // b", {"a", "//", "b"}},
    };
    for (const auto &c : cases) EXPECT_EQ(tokens(c.line), c.want) << c.line;
}

TEST(CommandLookup, AbbreviationsNeedOneMatchAndTheTokenCount) {
    Daemon d;
    struct Case {
        const char *word;
        int count;
        const char *want; // nullptr: no unique command
    };
    const Case cases[] = {
        {"sh", 2, "show"},   {"s", 2, nullptr},    {"sho", 1, "show"},       {"shu", 1, "shutdown"},
        {"e", 3, nullptr},   {"d", 3, nullptr},    {"c", 1, nullptr},        {"ed", 3, "edit"},
        {"en", 3, "enable"}, {"show", 7, nullptr}, {"hostname", 1, nullptr}, {"?", 2, "?"},
        {"he", 1, "help"},   {"}", 1, "}"},        {"", 1, nullptr},         {"showx", 2, nullptr},
        {"w", 1, "wr"},      {"sa", 1, "save"},
    };
    for (const auto &c : cases) {
        const trv::CMDENTRY *e = trv::cmdh_lookup(d.t().cmds, c.word, c.count);
        if (c.want) {
            ASSERT_NE(e, nullptr) << c.word << "/" << c.count;
            EXPECT_EQ(e->word, c.want);
        } else {
            EXPECT_EQ(e, nullptr) << c.word << "/" << c.count << " found " << e->word;
        }
    }
}

TEST(CommandLookup, InsertReplacesHandlerButKeepsRevert) {
    trv::CMDHASH h;
    auto a = +[](trv::CommandState &, int, char **, trv::Out &) {};
    auto b = +[](trv::CommandState &, int, char **, trv::Out &) {};
    trv::cmdh_insert(h, "arp", 2, a, a);
    trv::cmdh_insert(h, "arp", 2, b, nullptr);
    const trv::CMDENTRY *e = trv::cmdh_lookup(h, "a", 2);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->handler, b);
    EXPECT_EQ(e->revert, a);
    EXPECT_EQ(h.pool.size(), 1u);
}

TEST(Execute, ErrorsPromptsAndPrefixes) {
    Daemon d;
    EXPECT_EQ(d.run("bogus"), "  ERROR: invalid command (try help)\ntrv# ");
    EXPECT_EQ(d.run("s log"), "  ERROR: invalid command (try help)\ntrv# ");
    EXPECT_EQ(d.run("#comment"), "  ERROR: invalid command (try help)\ntrv# ");
    EXPECT_EQ(d.run("// a comment"), "trv# ");
    EXPECT_EQ(d.run(""), "trv# ");
    EXPECT_EQ(d.run("no set x 1"), "  ERROR: operation set not revertable\ntrv# ");
    EXPECT_EQ(d.run("no hostname"), "  ERROR: invalid command (try help)\ntrv# ");
    EXPECT_EQ(d.run("exit"), "please type EOF to exit\ntrv# ");
    EXPECT_EQ(d.run("!"), "  ERROR: invalid command (try help)\n");
    EXPECT_EQ(d.run("no"), "  ERROR: invalid command (try help)\ntrv# ");
    // "! clisync": one NUL byte and no prompt
    EXPECT_EQ(d.run("! clisync"), std::string(1, '\0'));
    // a later "//" token ends the line
    EXPECT_EQ(d.run("hostname web // comment"), "web# ");
    EXPECT_EQ(d.run("no hostname x"), "trv# ");
}

TEST(Execute, NineTokensRunTenAreDropped) {
    Daemon d;
    // show with nine tokens is no registered form: it is looked up and fails
    EXPECT_EQ(d.run("show a b c d e f g h"), "  ERROR: invalid command (try help)\ntrv# ");
    EXPECT_EQ(d.run("show a b c d e f g h i"), "trv# ");
    EXPECT_EQ(d.errtext(), "");
}

TEST(Blocks, PrefixLinesUntilClosed) {
    Daemon d;
    EXPECT_EQ(d.run("set {"), "trv+ ");
    EXPECT_EQ(d.run("natscan 20"), "trv+ ");
    EXPECT_EQ(d.t().params.get(trv::P_NATSCAN), 20);
    // "no" is taken off before the block words go in front
    EXPECT_EQ(d.run("no natscan 1"), "  ERROR: operation set not revertable\ntrv+ ");
    EXPECT_EQ(d.run("}"), "trv# ");
    EXPECT_EQ(d.run("natscan 1"), "  ERROR: invalid command (try help)\ntrv# ");

    // an empty line and a comment line close a block too
    for (const char *closer : {"", "// done"}) {
        d.run("set {");
        EXPECT_EQ(d.run(closer), "trv# ");
        EXPECT_FALSE(trv::block_open(d.t()));
    }
    // a block line of nine tokens gets no prefix
    d.run("set {");
    EXPECT_EQ(d.run("a b c d e f g h i"), "  ERROR: invalid command (try help)\ntrv+ ");
}

TEST(Prompt, ShowsTheHostName) {
    Daemon d;
    d.run("hostname edge1");
    EXPECT_EQ(d.run(""), "edge1# ");
    d.run("hostname \"\"");
    EXPECT_EQ(d.run(""), "trv# ");
    d.run("hostname " + std::string(100, 'h'));
    EXPECT_EQ(d.run(""), std::string(63, 'h') + "# ");
}

class LoadConfig : public ::testing::Test {
  protected:
    void write(const std::string &text) {
        std::ofstream f(d.dir() + "/trv.conf", std::ios::binary);
        f << text;
    }
    std::string log() {
        trv::StrOut o;
        trv::log_show(d.t(), o);
        return o.text;
    }
    Daemon d;
};

TEST_F(LoadConfig, ErrorLineIsLoggedAndLoadingGoesOn) {
    write("//        configuration taken today\n"
          "//        Torvane 1.0 (created 2026/12/16)\n"
          "hostname lb1\n"
          "set {\n"
          "  arplookup 20\n"
          "}\n"
          "bogus line\n"
          "set natscan 3\n");
    trv::load_config(d.t());
    std::string path = d.dir() + "/trv.conf";
    std::string l = log();
    EXPECT_NE(l.find("6 configuration taken today\n"), std::string::npos) << l;
    EXPECT_NE(l.find("6 configuration saved by Torvane 1.0 (created 2026/12/16)\n"),
              std::string::npos);
    EXPECT_NE(l.find("3 ERROR " + path + " line 7: invalid command (try help)\n"),
              std::string::npos)
        << l;
    EXPECT_NE(l.find("3 " + path + " loaded with ERRORs\n"), std::string::npos);
    EXPECT_EQ(d.t().params.get(trv::P_ARPLOOKUP), 20);
    EXPECT_EQ(d.t().params.get(trv::P_NATSCAN), 3);
    EXPECT_EQ(d.t().interp.config_loading, 0);
    EXPECT_EQ(d.run(""), "*WARNING*: Errors in " + path + ", type \"show log\" for details\nlb1# ");
}

TEST_F(LoadConfig, MissingFileIsSilentAndCleanFileSucceeds) {
    trv::load_config(d.t());
    EXPECT_EQ(log(), "");
    EXPECT_EQ(d.t().interp.config_loading, 0);

    write("set sessiontimeout 900\n");
    trv::load_config(d.t());
    EXPECT_NE(log().find("6 " + d.dir() + "/trv.conf successfully loaded"), std::string::npos);
    EXPECT_EQ(d.t().interp.config_errors, 0);
}

TEST_F(LoadConfig, GarbageLongLinesAndNulBytesDoNotCrash) {
    std::string text;
    text += std::string("set \0natscan 5\n", 15);
    text += std::string(1 << 20, 'x') + "\n"; // one line of 1 MB: read in pieces
    for (int i = 0; i < 256; ++i) text += static_cast<char>(i);
    text += "\nset natscan 4\n";
    write(text);
    trv::load_config(d.t());
    EXPECT_EQ(d.t().params.get(trv::P_NATSCAN), 4);
    EXPECT_EQ(d.t().interp.config_errors, 3); // each refused line counts
    EXPECT_NE(log().find("loaded with ERRORs"), std::string::npos);
}

// The control channel's first session must not run inside a block that the
// file left open.
TEST_F(LoadConfig, BlockLeftOpenEndsWithTheFile) {
    write("set {\nnatscan 2\n");
    trv::load_config(d.t());
    EXPECT_EQ(d.t().interp.config_errors, 0);
    EXPECT_EQ(d.t().params.get(trv::P_NATSCAN), 2);
    EXPECT_EQ(d.run("natscan 6"), "  ERROR: invalid command (try help)\ntrv# ");
    EXPECT_EQ(d.t().params.get(trv::P_NATSCAN), 2);
}

// A line longer than the reader takes is refused whole with its length and
// line number; a line of exactly the limit runs whole.
TEST_F(LoadConfig, OverlongLineIsRefusedWhole) {
    auto padded = [](const std::string &line, size_t length) {
        return line + std::string(length - line.size(), ' ');
    };
    // Line 5 was cut after 1022 characters, and its tail ran as a command;
    // line 2, cut after the blanks, left an empty line that closed the block.
    write("set {\n" + padded("natscan 3", 1022) + "\narplookup 20\n}\n" + "remark " +
          std::string(1015, 'x') + "hostname injected\nremark after\n");
    trv::load_config(d.t());
    std::string l = log();
    EXPECT_NE(l.find("3 ERROR " + d.dir() +
                     "/trv.conf line 5: line too long: 1039 characters, at most 1022\n"),
              std::string::npos)
        << l;
    EXPECT_EQ(d.t().interp.config_errors, 1);
    EXPECT_EQ(d.t().interp.hostname_set, 0);
    EXPECT_STREQ(d.t().interp.remark, "after");
    EXPECT_EQ(d.t().params.get(trv::P_NATSCAN), 3);
    EXPECT_EQ(d.t().params.get(trv::P_ARPLOOKUP), 20);
}

} // namespace
