// What the agent needs of a Linux host: the first processor's times from
// /proc/stat, the local time as text, the executable's directory.
#pragma once

#include "vantorel/core/load.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace vantorel {

// The "cpu0" line of /proc/stat as the Windows-style times, with `hz` clock
// ticks a second. Idle and I/O wait count as idle; the kernel time includes
// the idle time, as on Windows. False when there is no usable line.
bool parse_proc_stat(std::string_view text, long hz, ProcessorTimes &out);

bool posix_processor_times(ProcessorTimes &out);
std::string posix_local_time_text();
std::filesystem::path posix_executable_directory();

} // namespace vantorel
