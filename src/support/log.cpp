#include "support/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace kestrova::support {
namespace {
std::mutex logMu;
}

std::tm calendarTime(std::time_t when, bool utc) {
  // std::localtime and std::gmtime share one static buffer: every use in the program goes
  // through here, under one lock.
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::tm out{};
  if (std::tm* t = utc ? std::gmtime(&when) : std::localtime(&when)) out = *t;
  return out;
}

void logLine(std::string_view message) {
  std::lock_guard lock(logMu);
  std::tm local = calendarTime(std::time(nullptr), false);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line = stamp;
  line.append(message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void logFatal(std::string_view message) {
  logLine(message);
  std::_Exit(1);
}

}  // namespace kestrova::support
