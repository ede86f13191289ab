/*
 * Reads the settings from INI text. ini_read_integer finds a key in a section and reads it as a
 * number, and settings_parse uses it for the two ports and rejects any port outside 1 to 65535.
 * Each lookup rescans the whole text, matches section and key names without regard to case, and
 * takes the first match. A missing key or an unreadable number gives the fallback, not an error.
 */
#include "vantorel/core/settings.hpp"

#include <cctype>
#include <cstdint>

namespace vantorel {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The value of the first `key` in `section`, or false.
bool find_value(std::string_view text, std::string_view section, std::string_view key,
                std::string_view &value) {
    // A UTF-8 byte order mark at the start is skipped so that it does not become part of the first
    // line.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    bool inside = false;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = trim(text.substr(0, end));
        // The last line may lack a newline; the whole rest is then consumed and the loop ends.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Blank lines and lines starting with ';' are skipped; '#' does not mark a comment here.
        if (line.empty() || line.front() == ';') continue;
        if (line.front() == '[') {
            size_t close = line.find(']');
            // Each header decides anew, so keys in a later, different section are ignored, and a
            // '[' without ']' leaves no section open. Because the match ignores case, [settings]
            // also counts as Settings.
            inside = close != std::string_view::npos &&
                     same_name(trim(line.substr(1, close - 1)), section);
            continue;
        }
        size_t eq = line.find('=');
        // Lines before any header, and lines without '=', are ignored.
        if (!inside || eq == std::string_view::npos) continue;
        if (!same_name(trim(line.substr(0, eq)), key)) continue;
        value = trim(line.substr(eq + 1));
        // A value wrapped in a matching pair of quotes loses them, so Port = "8080" reads as 8080.
        // A lone quote or a mismatched pair stays in the value.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return true;
    }
    return false;
}

// Takes an optional sign, then decimal digits, or hexadecimal digits after "0x" or '$'. Any other
// character, or no digits at all, makes the value invalid. Decimal must fit in int, while
// hexadecimal is cut to 32 bits, so 0xFFFFFFFF reads as -1.
bool parse_integer(std::string_view s, int &out) {
    bool negative = false;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    // "0x" needs a digit after it, so a bare "0x" stays decimal and then fails on the 'x'.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    } else if (s.size() > 1 && s[0] == '$') {
        base = 16;
        s.remove_prefix(1);
    }
    if (s.empty()) return false;
    int64_t n = 0;
    for (char c : s) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && std::isxdigit(static_cast<unsigned char>(c)))
            digit = std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        else
            return false;
        n = n * base + digit;
        // The bound is checked after every digit, so n cannot overflow int64 however long the text
        // is.
        if (n > INT64_C(0x100000000)) return false; // beyond any 32-bit figure
    }
    if (negative) n = -n;
    if (base == 10 && (n > INT32_MAX || n < INT32_MIN)) return false;
    out = static_cast<int>(static_cast<uint32_t>(n)); // hexadecimal may spell the top bit
    return true;
}

bool port_ok(int port) {
    return port >= 1 && port <= 65535;
}

} // namespace

int ini_read_integer(std::string_view text, std::string_view section, std::string_view key,
                     int fallback) {
    std::string_view value;
    int n;
    // Either failure, a missing key or an unreadable value, gives the fallback, so a Port of "abc"
    // quietly means the default.
    if (find_value(text, section, key, value) && parse_integer(value, n)) return n;
    return fallback;
}

bool settings_parse(std::string_view text, Settings &out, std::string &error) {
    // Keys that are absent take the defaults, which then pass through the same range check.
    out.port = ini_read_integer(text, "Settings", "Port", DEFAULT_PORT);
    out.http_port = ini_read_integer(text, "Settings", "httpPort", DEFAULT_HTTP_PORT);
    // A port cut to 16 bits would quietly listen somewhere else.
    for (auto [name, port] : {std::pair{"Port", out.port}, std::pair{"httpPort", out.http_port}})
        if (!port_ok(port)) {
            // For example, Port = 70000 sets error to "invalid Port 70000 in ..." and returns
            // false, while out.port still holds 70000.
            error = std::string("invalid ") + name + " " + std::to_string(port) + " in " +
                    SETTINGS_FILE + " (1 to 65535)";
            return false;
        }
    return true;
}

} // namespace vantorel
