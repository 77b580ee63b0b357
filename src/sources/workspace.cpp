/*
 * Owns temporary workspace directories and checks that a stored file starts like a ZIP archive.
 * create makes a uniquely named directory under the system's temporary folder, and each move
 * empties the source's path, so exactly one object deletes the tree, in its destructor or when
 * assigned over.
 */
#include "sources/workspace.hpp"

#include <array>
#include <utility>

#include "platform/files.hpp"

namespace kestrova::sources {

namespace {
constexpr std::string_view kTooSmall = "download is too small to be an APK";
constexpr std::string_view kNotZip = "download is not a valid APK/ZIP file";
}  // namespace

support::Result<Workspace> Workspace::create() {
  auto dir = platform::makeUniqueDir(platform::tempDir(), std::string(kWorkspacePrefix));
  if (!dir) return std::unexpected(dir.error());
  // The directory is born private; setting the mode again guards against a umask or a
  // platform that ignored it. Failing here changes nothing for the caller.
  (void)platform::makePrivate(*dir);
  return Workspace(std::move(*dir));
}

// Emptying other's path keeps its destructor from deleting the directory now held here.
Workspace::Workspace(Workspace&& other) noexcept : path_(std::exchange(other.path_, {})) {}

Workspace& Workspace::operator=(Workspace&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) platform::removeAll(path_);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

Workspace::~Workspace() {
  if (!path_.empty()) platform::removeAll(path_);
}

support::Status validateAPKFile(const std::string& path) {
  auto file = platform::File::openRead(path);
  if (!file) return std::unexpected(file.error());
  std::array<char, kAPKSignatureSize> head{};
  std::size_t got = 0;
  // Short reads are retried until four bytes arrive; a read error or end of file before that, as
  // with a 3-byte file, counts as too small, not as a non-ZIP.
  while (got < head.size()) {
    auto n = file->read(std::span<char>(head.data() + got, head.size() - got));
    if (!n || *n == 0) return support::fail(std::string(kTooSmall), support::ErrorKind::apkSize);
    got += *n;
  }
  if (head != decltype(head){'P', 'K', 3, 4})
    return support::fail(std::string(kNotZip), support::ErrorKind::notAPK);
  return {};
}

}  // namespace kestrova::sources
