#include "platform/files.hpp"

#include <utility>

#include "platform/paths.hpp"

namespace kestrova::platform {

// The handle is a file descriptor or a HANDLE; either way -1 means none, and close() is
// each system's own.
File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() { (void)close(); }

std::vector<std::string> listByPrefix(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names = listFolder(dir);
  // Compared byte for byte, with letter case, on every system.
  std::erase_if(names, [&](const std::string& name) { return !name.starts_with(prefix); });
  return names;
}

}  // namespace kestrova::platform
