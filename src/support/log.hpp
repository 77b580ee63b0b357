#pragma once

#include <ctime>
#include <string_view>

namespace kestrova::support {

// The calendar time of when, in UTC or the local zone. The C library's conversions share one
// buffer between threads; this is the one place the program uses them.
std::tm calendarTime(std::time_t when, bool utc);

// Writes "YYYY/MM/DD HH:MM:SS message\n" to standard error in one write.
void logLine(std::string_view message);

// Writes the line, then ends the process at once with status 1: no clean-up runs.
[[noreturn]] void logFatal(std::string_view message);

}  // namespace kestrova::support
