// The settings file "trvagent.ini" beside the executable: section "Settings",
// integer keys "Port" (the agent's UDP port) and "httpPort" (the log page).
#pragma once

#include <string>
#include <string_view>

namespace vantorel {

inline constexpr int DEFAULT_PORT = 2000;
inline constexpr int DEFAULT_HTTP_PORT = 8088;
inline constexpr const char *SETTINGS_FILE = "trvagent.ini";

struct Settings {
    int port = DEFAULT_PORT;
    int http_port = DEFAULT_HTTP_PORT;
};

// The integer of one key in the manner of the Windows profile functions:
// section and key names ignore case, the first matching key counts, white
// space around the value and a pair of quotes round it go. The value is
// decimal with an optional sign, or hexadecimal after "0x" or "$"; anything
// else, and a missing key, gives `fallback`.
int ini_read_integer(std::string_view text, std::string_view section, std::string_view key,
                     int fallback);

// The settings from the file's text. A port outside 1 to 65535 makes the
// settings unusable: `error` then says which, and the result is false.
bool settings_parse(std::string_view text, Settings &out, std::string &error);

} // namespace vantorel
