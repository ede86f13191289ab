#include "trv/diag/dump_cmds.hpp"

#include "trv/command/command_state.hpp"
#include "trv/command/tokenizer.hpp"
#include "trv/common/out.hpp"
#include "trv/common/reply.hpp"
#include "trv/engine/dump.hpp"
#include "trv/engine/interfaces.hpp"

#include <cstring>
#include <sys/stat.h>

namespace trv {

namespace {
// Only packet sockets are dumped; the control pipe's slot is no interface.
INTERFACE *network_slot(CommandState &t, const char *name) {
    INTERFACE *s = if_lookup(t, name);
    return s && s->kind == IF_NETWORK ? s : nullptr;
}
} // namespace

void cmd_dump(CommandState &t, int, char **argv, Out &out) {
    const char *dir = argv[2];
    INTERFACE *s = network_slot(t, argv[1]);
    if (!s) {
        cmd_fail(t, out, "invalid interface specifier\n");
        return;
    }
    // The directory is saved with the interface; refused here rather than
    // written so that it reads back as another one.
    if (!text_savable(dir, sizeof s->dump_directory)) {
        cmd_fail(t, out, "value would read back differently from the saved configuration\n");
        return;
    }
    struct stat st;
    if (stat(dir, &st) != 0) {
        cmd_fail(t, out, "cannot stat %s\n", dir);
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        cmd_fail(t, out, "%s not a directory\n", dir);
        return;
    }
    // A configuration read only to be checked opens no file.
    if (t.set.offline) return;
    switch (dump_open(t, *s, dir)) {
    case DumpOpen::OK:
        return;
    case DumpOpen::NO_DEVICE:
        cmd_fail(t, out, "cannot open dump device\n");
        return;
    case DumpOpen::NO_FILE:
        cmd_fail(t, out, "cannot open dumpfile\n");
        return;
    }
}

void cmd_no_dump(CommandState &t, int, char **argv, Out &out) {
    const char *dir = argv[2];
    INTERFACE *s = network_slot(t, argv[1]);
    if (!s) {
        cmd_fail(t, out, "invalid interface specifier\n");
        return;
    }
    if (strcmp(dir, s->dump_directory) != 0) {
        out.print("directory %s not being used\n", dir);
        return;
    }
    if (!dump_running(*s)) {
        cmd_fail(t, out, "not open\n");
        return;
    }
    dump_close(t, *s);
    s->dump_directory[0] = '\0';
}

} // namespace trv
