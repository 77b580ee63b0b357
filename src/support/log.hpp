#pragma once

#include <string_view>

namespace kestrova::support {

// Writes "YYYY/MM/DD HH:MM:SS message\n" to standard error in one write.
void logLine(std::string_view message);

// Writes the line, then ends the process at once with status 1: no clean-up runs.
[[noreturn]] void logFatal(std::string_view message);

}  // namespace kestrova::support
