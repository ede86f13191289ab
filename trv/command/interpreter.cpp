/*
 * Runs one command line. It cuts the line into words up to a "//" comment, strips a leading "!"
 * (no prompt afterwards) and "no" (run the revert), and puts the words of an open block in front.
 * It then finds the command by its word and token count and calls the handler or revert, directly
 * or through the entry's call adapter. The block words live in INTERP between lines and turn the
 * prompt from "#" to "+".
 */
#include "trv/command/interpreter.hpp"

#include "trv/command/command_state.hpp"
#include "trv/command/tokenizer.hpp"
#include "trv/common/out.hpp"
#include "trv/common/process_exit.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace trv {

// A block counts as open when either its item word or its index word is set.
bool block_open(const CommandState &t) {
    return t.interp.block_item[0] != '\0' || t.interp.block_index[0] != '\0';
}

// Writing with "%s" cuts a word longer than 255 characters to fit its 256-byte field.
void block_set(CommandState &t, const char *item, const char *index) {
    snprintf(t.interp.block_item, sizeof t.interp.block_item, "%s", item);
    snprintf(t.interp.block_index, sizeof t.interp.block_index, "%s", index);
}

void block_clear(CommandState &t) {
    block_set(t, "", "");
}

void block_word(CommandState &t, const char *item, const char *word, Out &out) {
    if (abbrev_match(word, "{"))
        block_set(t, item, "");
    else if (abbrev_match(word, "}"))
        block_clear(t);
    else
        cmd_fail(t, out, "argument error\n");
}

// When the value is refused, cmd_fail reports the error and the field keeps its old content. The
// returned false lets callers such as the hostname store leave their flag alone.
bool cmd_store_text(CommandState &t, char *field, size_t size, const char *value, Out &out) {
    if (!text_savable(value, size)) {
        cmd_fail(t, out, "value would read back differently from the saved configuration\n");
        return false;
    }
    snprintf(field, size, "%s", value);
    return true;
}

// The host name, or "trv" while none is set, is followed by "+ " inside a block and "# " outside
// it. For example, host name "lb1" with a block open gives "lb1+ ".
void cmd_prompt(CommandState &t, Out &out) {
    const char *name = t.interp.hostname_set ? t.interp.hostname : "trv";
    out.print(block_open(t) ? "%s+ " : "%s# ", name);
    out.flush();
}

namespace {
// Entries whose handlers take another state record carry a call adapter, and the function goes
// through it. Without an adapter it is called with CommandState directly.
void invoke(const CMDENTRY &e, CmdFn fn, CommandState &t, int argc, char **argv, Out &out) {
    if (e.call)
        e.call(fn, t, argc, argv, out);
    else
        fn(t, argc, argv, out);
}
} // namespace

void cmd_execute(CommandState &t, const char *line, Out &out) {
    INTERP &in = t.interp;
    // Each line records the stream it runs on, so cmd_out always refers to the stream of the
    // latest line.
    in.cmd_out = &out;

    // The tokenizer cuts in place; work on a private copy of the line.
    std::string text(line);
    Tokenizer tok(text.data());
    const char *first = tok.next();
    // An empty line or a line that starts with "//" closes any open block. It also repeats the
    // configuration-error warning while errors are counted, then prompts without running anything.
    if (!first || strcmp(first, "//") == 0) {
        block_clear(t);
        if (in.config_errors)
            out.print("*WARNING*: Errors in %s, type \"show log\" for details\n",
                      instance_path(t, t.set.confdir, "trv%s.conf").c_str());
        cmd_prompt(t, out);
        return;
    }

    std::vector<std::string> words;
    // Words are collected up to a "//", so the rest of the line is a comment. A dropped over-long
    // line gets no error message, only the prompt.
    for (const char *w = first; w && strcmp(w, "//") != 0; w = tok.next()) {
        if (words.size() == CMD_MAX_TOKENS) { // a tenth token: the line is dropped
            cmd_prompt(t, out);
            return;
        }
        words.emplace_back(w);
    }

    bool quiet = false, revert = false;
    // "!" is recognized only in front of "no". For example, "! no remark" runs the revert quietly,
    // while in "no ! remark" the "!" stays a word.
    if (!words.empty() && words.front() == "!") {
        quiet = true;
        words.erase(words.begin());
    }
    if (!words.empty() && words.front() == "no") {
        revert = true;
        words.erase(words.begin());
    }
    // The index goes in first and then the item, so the line reads "item index words…". For
    // example, inside "server 3 {" the line "port 80" becomes "server 3 port 80". A prefix goes in
    // only while the line has room: 8 words get only the index, 9 words get nothing.
    if (!words.empty()) {
        if (in.block_index[0] && words.size() <= CMD_MAX_TOKENS - 1)
            words.insert(words.begin(), in.block_index);
        if (in.block_item[0] && words.size() <= CMD_MAX_TOKENS - 1)
            words.insert(words.begin(), in.block_item);
    }

    // argv points into the strings held by words, which stay alive until the handler returns. The
    // trailing nullptr ends the argv array as main's does.
    int argc = static_cast<int>(words.size());
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    if (t.set.debug && argc > 0) fprintf(stderr, "token[%s] count[%d]\n", argv[0], argc);

    // A line of nothing but "!" or "no" names no command: invalid, like any
    // other line whose command cannot be found.
    CMDENTRY *e = argc > 0 ? cmdh_lookup(t.cmds, argv[0], argc) : nullptr;
    if (!e) {
        cmd_fail(t, out, "invalid command (try help)");
    } else if (revert) {
        if (e->revert)
            invoke(*e, e->revert, t, argc, argv.data(), out);
        else
            cmd_fail(t, out, "operation %s not revertable", argv[0]);
    } else {
        invoke(*e, e->handler, t, argc, argv.data(), out);
    }

    // A quiet line only flushes its output and shows no prompt.
    if (quiet)
        out.flush();
    else
        cmd_prompt(t, out);
}

} // namespace trv
