// What the agent needs of Windows: the first processor's times from the
// native system call, the local time in the user's formats, the executable's
// directory, and the event log for a start that failed.
#pragma once

#include "vantorel/core/load.hpp"

#include <filesystem>
#include <string>

namespace vantorel {

bool win32_processor_times(ProcessorTimes &out);
std::string win32_local_time_text();
std::filesystem::path win32_executable_directory();
void win32_report_error(const std::string &text);

} // namespace vantorel
