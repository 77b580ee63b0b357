#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>

#include "platform/files.hpp"
#include "platform/system_error.hpp"

namespace kestrova::platform {
namespace {

// A file system failure as an error; a full disk is a kind of its own, which a person can
// do something about.
support::Error failure(std::string_view op, const std::string& path, int err) {
  return support::Error(std::string(op) + " " + path + ": " + errnoText(err),
                        err == ENOSPC ? support::ErrorKind::diskFull : support::ErrorKind::system);
}

}  // namespace

std::string tempDir() {
  const char* env = std::getenv("TMPDIR");
  std::string dir = (env != nullptr && *env != '\0') ? env : "/tmp";
  std::string cleaned = std::filesystem::path(dir).lexically_normal().string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  return cleaned;
}

support::Result<std::string> makeUniqueDir(const std::string& dir, const std::string& prefix) {
  // mkdtemp replaces exactly the last six X's; any more would stay in the name as text.
  std::string pattern = joinPath(dir, prefix + "XXXXXX");
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    return support::fail(failure("mkdir", joinPath(dir, prefix + "*"), errno));
  }
  return std::string(buf.data());
}

support::Status makePrivate(const std::string& path) {
  if (::chmod(path.c_str(), 0700) != 0) {
    return support::fail(failure("chmod", path, errno));
  }
  return {};
}

void removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

namespace {

// A file descriptor, closed when the object goes.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Deep enough for anything the bridge makes; a deeper tree is left for good.
constexpr int kRemoveDepthLimit = 32;

// Removes everything inside the open directory dirFd, by names relative to it: no path is
// ever resolved again, so a link planted in the tree is removed as a link and never
// followed. Errors leave what could not be removed.
void removeContentAt(int dirFd, int depth) {
  if (depth > kRemoveDepthLimit) return;
  // fdopendir takes the descriptor over; a duplicate leaves dirFd to the caller.
  int listFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (listFd < 0) return;
  DIR* d = ::fdopendir(listFd);
  if (d == nullptr) {
    ::close(listFd);
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  for (const std::string& n : names) {
    struct stat st {};
    if (::fstatat(dirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      Fd child(::openat(dirFd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child.fd < 0) continue;
      removeContentAt(child.fd, depth + 1);
      ::unlinkat(dirFd, n.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(dirFd, n.c_str(), 0);
    }
  }
}

// A directory of this user's own that nobody else may enter: what makePrivate leaves.
bool isOwnPrivateDir(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700;
}

}  // namespace

bool removePrivateDir(const std::string& dir, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return false;
  }
  Fd parent(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.fd < 0) return false;
  struct stat seen {};
  if (::fstatat(parent.fd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 ||
      !isOwnPrivateDir(seen)) {
    return false;
  }
  // What is opened must be what was looked at: a link put in its place in between fails
  // to open, and another directory shows as another inode.
  Fd target(::openat(parent.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (target.fd < 0) return false;
  struct stat opened {};
  if (::fstat(target.fd, &opened) != 0 || opened.st_dev != seen.st_dev ||
      opened.st_ino != seen.st_ino || !isOwnPrivateDir(opened)) {
    return false;
  }
  // Inside a 0700 directory of ours nobody else can add, rename or swap anything.
  removeContentAt(target.fd, 0);
  return ::unlinkat(parent.fd, name.c_str(), AT_REMOVEDIR) == 0;
}

std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

namespace {
support::Result<int> openFile(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) return support::fail(failure("open", path, errno));
  return fd;
}
}  // namespace

support::Result<File> File::createExclusive(const std::string& path) {
  auto fd = openFile(path, O_WRONLY | O_CREAT | O_EXCL);
  if (!fd) return std::unexpected(fd.error());
  return File(*fd, path);
}

support::Result<File> File::openTruncate(const std::string& path) {
  // An empty file is left as it is: on ext4 any truncation to zero marks the file for a
  // flush of everything written to it at close (its guard for files replaced by
  // truncation), and that close then waits for hundreds of megabytes of a download to be
  // handed to the disk.
  auto fd = openFile(path, O_WRONLY);
  if (!fd) return std::unexpected(fd.error());
  File file(*fd, path);
  struct stat st {};
  if (::fstat(*fd, &st) != 0) return support::fail(failure("stat", path, errno));
  if (st.st_size != 0 && ::ftruncate(*fd, 0) != 0) {
    return support::fail(failure("truncate", path, errno));
  }
  return file;
}

support::Result<File> File::openRead(const std::string& path) {
  auto fd = openFile(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return File(*fd, path);
}

support::Result<std::size_t> File::read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(static_cast<int>(handle_), buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return support::fail(failure("read", path_, errno));
  }
}

support::Result<std::size_t> File::readAt(std::uint64_t offset, std::span<char> buf) const {
  // pread takes a signed offset; one past its range is past any file's end.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return std::size_t{0};
  std::size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::pread(static_cast<int>(handle_), buf.data() + done, buf.size() - done,
                        static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return support::fail("read " + path_ + ": " + errnoText(errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

support::Result<std::uint64_t> File::size() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) {
    return support::fail("stat " + path_ + ": " + errnoText(errno));
  }
  return static_cast<std::uint64_t>(st.st_size);
}

support::Result<std::size_t> File::write(std::span<const char> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(static_cast<int>(handle_), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return support::fail(failure("write", path_, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

support::Status File::writeAt(std::uint64_t offset, std::span<const char> data) {
  if (offset + data.size() > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return support::fail(failure("write", path_, EFBIG));
  }
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(static_cast<int>(handle_), data.data() + done, data.size() - done,
                         static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return support::fail(failure("write", path_, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

support::Status File::close() {
  if (handle_ < 0) return {};
  int fd = static_cast<int>(std::exchange(handle_, -1));
  if (::close(fd) != 0 && errno != EINTR) {
    return support::fail(failure("close", path_, errno));
  }
  return {};
}

}  // namespace kestrova::platform
