/*
 * Implements the platform path helpers with POSIX calls: environment lookup, this program's own
 * path from /proc/self/exe, the home folder from HOME, a PATH-style search for a program,
 * stat-based file checks, a sorted folder listing and the parent of a path. lookPath builds
 * candidates with joinPath and tests them with isExecutableFile, and homeFolder reads HOME through
 * environmentVariable. adbLayout describes a plain adb program that needs no extra libraries or
 * extensions.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace kestrova::platform {

std::optional<std::string> environmentVariable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> executablePath() {
  std::string buf(256, '\0');
  for (;;) {
    // readlink writes no terminating NUL and returns the byte count, so n alone gives the length.
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // readlink does not say when it cut the name short; a full buffer may mean that.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    // Doubling from 256 reaches 65536 after eight rounds; a link still filling that buffer gives
    // nullopt instead of growing without end.
    if (buf.size() >= 65536) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> homeFolder() {
  auto home = environmentVariable("HOME");
  if (!home || home->empty()) return std::nullopt;
  return home;
}

std::optional<std::string> lookPath(std::string_view name, std::string_view searchPath,
                                    const std::vector<std::string>&) {
  // A name holding a slash is a path, not something to search for, so it gets nullopt; the
  // extensions list is not used on this platform.
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = searchPath.find(':', start);
    // For the last entry colon is npos, and substr then takes the rest of the string. Only entries
    // starting with '/' are tried, so "/usr/bin::bin" tries only /usr/bin and skips the empty and
    // relative entries.
    std::string_view entry = searchPath.substr(start, colon - start);
    if (entry.starts_with('/')) {
      std::string candidate = joinPath(std::string(entry), std::string(name));
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    start = colon + 1;
  }
}

bool isFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // stat follows symbolic links, so a link to a folder counts as a folder; anything else that
  // exists, devices and sockets included, counts as a file.
  return !S_ISDIR(st.st_mode);
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // 0111 checks whether any execute bit is set for owner, group or others, not whether this
  // process itself may run the file.
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::vector<std::string> listFolder(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  // readdir returns entries in no set order; sorting keeps the result the same from call to call.
  std::sort(names.begin(), names.end());
  return names;
}

std::string parentFolder(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // Slashes that come before the last name are dropped: "/usr//bin" has its last slash at 5, end
  // becomes 3, and the result is "/usr". For "/bin", end is npos and the result is "/".
  std::size_t end = path.find_last_not_of('/', slash);
  if (end == std::string::npos) return "/";
  return path.substr(0, end + 1);
}

AdbLayout adbLayout() {
  return AdbLayout{.programName = "adb", .needsLibraries = false, .programExtensions = {}};
}

}  // namespace kestrova::platform
