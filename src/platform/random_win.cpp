// clang-format off
// windows.h (through win32.hpp) and winsock2.h must come before the headers that need them.
#include "platform/win32.hpp"
#include <bcrypt.h>
// clang-format on

#include <cstdio>

#include "platform/random.hpp"

namespace kestrova::platform {

support::Result<std::string> randomToken() {
  unsigned char bytes[32];
  NTSTATUS st = ::BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (st < 0) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(st));
    return support::fail(std::string("the system’s random source failed with status ") + code);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 0xF];
  }
  return out;
}

}  // namespace kestrova::platform
