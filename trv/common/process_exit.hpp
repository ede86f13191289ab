#pragma once

#include <string>

namespace trv {

struct CoreState;

// The orderly way out of the daemon: gives up VRRP mastership where the VRRP
// module registered a release, logs the code and ends the process.
[[noreturn]] void process_exit(CoreState &t, int code);

// Instance file names: `name` holds one "%s" that takes the instance suffix
// (empty for instance 0). `dir` is the configuration or the run directory.
std::string instance_path(const CoreState &t, const std::string &dir, const char *name);
std::string instance_path(const std::string &dir, const char *name, int instance);
std::string instance_suffix(int instance);

} // namespace trv
