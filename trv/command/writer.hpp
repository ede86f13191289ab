// The configuration writer: the daemon's state as the command lines that
// rebuild it. The layout of the configuration file is fixed here and nowhere
// else.
#pragma once

namespace trv {

struct CommandState;
class Out;

// The file form starts every line with its first word in a ten-character
// field; `show conf` indents that field by two blanks.
enum class ConfFormat { file, show };

// The whole configuration, from the header lines to the end line.
void conf_write(CommandState &t, Out &out, ConfFormat format = ConfFormat::file);

// `show conf <part>` and `show conf <kind> states|<n>` (three and four
// tokens); `show conf` alone is conf_write.
void conf_show(CommandState &t, int argc, char **argv, Out &out);

// `save` and `wr`: replaces the instance's configuration file.
void cmd_save(CommandState &t, int argc, char **argv, Out &out);

} // namespace trv
