/*
 * Implements the private-file helpers with POSIX calls: an owner-only folder, a file written in
 * full and synced under a fresh name, a move that never replaces an existing name, and a
 * size-bounded read. Together, makePrivateFolder, writePrivateFile to a temporary name and
 * publishFile to the final name mean a reader finds either no file or a complete one. failure
 * builds every error message from the operation, the path and the errno text.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/private_files.hpp"
#include "platform/fd_posix.hpp"
#include "platform/system_error.hpp"

namespace kestrova::platform {

namespace {

support::Error failure(std::string_view op, const std::string& path, int err) {
  return support::Error(std::string(op) + " " + path + ": " + errnoText(err));
}


}  // namespace

support::Status makePrivateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) {
    // The umask can only have taken bits away; set the mode exactly all the same.
    if (::chmod(path.c_str(), 0700) != 0) return std::unexpected(failure("chmod", path, errno));
    return {};
  }
  int err = errno;
  struct stat st;
  // EEXIST with a folder at the path counts as success even when its mode is not 0700, because an
  // existing folder is left alone; anything else at the path is reported as ENOTDIR. stat follows
  // links, so a link to a folder also passes.
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(failure("mkdir", path, ENOTDIR));
  }
  return std::unexpected(failure("mkdir", path, err));
}

support::Status writePrivateFile(const std::string& path, std::string_view data) {
  // O_EXCL fails when the name already exists and O_NOFOLLOW refuses a symbolic link as the final
  // component, so this call never opens an existing file.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return std::unexpected(failure("open", path, errno));
  // Every later failure closes the descriptor and removes the half-written file, so nothing stays
  // behind.
  auto fail = [&](std::string_view op, int err) -> support::Status {
    ::close(fd.release());
    ::unlink(path.c_str());
    return std::unexpected(failure(op, path, err));
  };
  // As in makePrivateFolder, the umask may have cleared bits of the creation mode, so the mode is
  // set again explicitly.
  if (::fchmod(fd.get(), 0600) != 0) return fail("chmod", errno);
  std::size_t done = 0;
  while (done < data.size()) {
    // write may accept fewer bytes than asked, so the loop advances by n until all of data is
    // written; empty data writes nothing but is still synced.
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  // An EINTR from close is not treated as a failure.
  if (::close(fd.release()) != 0 && errno != EINTR) {
    int err = errno;
    ::unlink(path.c_str());
    return std::unexpected(failure("close", path, err));
  }
  return {};
}

support::Result<bool> publishFile(const std::string& from, const std::string& to) {
  // A hard link is made only when the name is free, and the content is complete before.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return true;
  }
  int err = errno;
  // false means `to` was already taken and `from` was not touched.
  if (err == EEXIST) return false;
#ifdef RENAME_NOREPLACE
  // File systems without hard links (FAT, some network shares).
  if (err == EPERM || err == EOPNOTSUPP || err == ENOSYS) {
    // RENAME_NOREPLACE makes the rename fail with EEXIST instead of replacing an existing target,
    // still in one step.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      return true;
    }
    err = errno;
    if (err == EEXIST) return false;
  }
#endif
  // Other errors are reported as a link failure on the target path, even when it was renameat2
  // that failed.
  return std::unexpected(failure("link", to, err));
}

support::Result<std::optional<std::string>> readSmallFile(const std::string& path,
                                                          std::size_t maxBytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // A missing file is an empty optional, not an error; any other open failure is an error.
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(failure("open", path, errno));
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failure("read", path, errno));
    }
    if (n == 0) break;
    // The check runs before appending, so a file of exactly maxBytes is accepted: with maxBytes
    // 4096, a 4097-byte file passes the first read of 4096 and fails on the second read of 1 byte.
    if (out.size() + static_cast<std::size_t>(n) > maxBytes) {
      return support::fail("read " + path + ": larger than " + std::to_string(maxBytes) + " bytes");
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

}  // namespace kestrova::platform
