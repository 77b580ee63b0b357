/*
 * Fills 32 bytes from getrandom, retrying after short reads and interrupted calls, and returns
 * them as 64 lower-case hex digits.
 */
#include <sys/random.h>

#include <cerrno>

#include "platform/random.hpp"
#include "platform/system_error.hpp"

namespace kestrova::platform {

support::Result<std::string> randomToken() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return support::fail("the system’s random source failed: " + errnoText(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : bytes) {
    // The high nibble comes first, so the byte 0xa5 becomes "a5".
    out += hex[b >> 4];
    out += hex[b & 0xF];
  }
  return out;
}

}  // namespace kestrova::platform
