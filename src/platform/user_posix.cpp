#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/user.hpp"

namespace kestrova::platform {

std::string loginName() {
  // The name of the terminal session's user, as adb asks for it: without a controlling
  // terminal (a service, a test runner) there is none.
  char buf[256];
  if (::getlogin_r(buf, sizeof buf) != 0) return {};
  buf[sizeof buf - 1] = '\0';
  return buf;
}

std::string hostName() {
  // adb asks with 64 bytes; glibc refuses a longer name then, and adb falls back to its
  // placeholder. Asking the same way keeps our public-key comment equal to adb's.
  char buf[64] = {};
  if (::gethostname(buf, sizeof buf) != 0) return {};
  buf[sizeof buf - 1] = '\0';
  return buf;
}

std::optional<std::string> userHomeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  long max = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(max > 0 ? static_cast<std::size_t>(max) : 16384);
  passwd entry;
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

}  // namespace kestrova::platform
