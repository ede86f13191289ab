/*
 * Builds per-instance file paths: name is a printf pattern whose one %s receives the instance
 * number as text, or nothing for instance 0.
 */
#include "trv/common/core.hpp"
#include "trv/common/process_exit.hpp"

#include <cstdio>

namespace trv {

std::string instance_suffix(int instance) {
    return instance == 0 ? std::string() : std::to_string(instance);
}

std::string instance_path(const std::string &dir, const char *name, int instance) {
    char buf[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // For example "trv%s.conf" gives "trv2.conf" for instance 2 and "trv.conf" for instance 0; the
    // result is cut to 511 bytes.
    snprintf(buf, sizeof buf, name, instance_suffix(instance).c_str());
#pragma GCC diagnostic pop
    return dir + "/" + buf;
}

std::string instance_path(const CoreState &t, const std::string &dir, const char *name) {
    return instance_path(dir, name, t.set.instance);
}

} // namespace trv
