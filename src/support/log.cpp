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

void logLine(std::string_view message) {
  std::lock_guard lock(logMu);
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // std::localtime shares a static buffer; the log mutex serialises its use here.
  if (std::tm* t = std::localtime(&now)) local = *t;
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
