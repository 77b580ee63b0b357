#include "platform/process.hpp"

#include <cstdio>

namespace kestrova::platform {

std::string exitStatusText(std::uint32_t code) {
  // Small codes are what programs pass to exit(); large ones are exception codes, which
  // only read sensibly in hexadecimal.
  if (code < 65536) return "exit status " + std::to_string(code);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(code));
  return std::string("exit status ") + hex;
}

}  // namespace kestrova::platform
