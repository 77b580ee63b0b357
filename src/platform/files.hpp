#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace kestrova::platform {

// The system's temporary directory (TMPDIR, else /tmp; GetTempPathW on Windows),
// lexically cleaned.
std::string tempDir();

// Makes a new private directory named prefix + random characters inside dir, mode 0700.
support::Result<std::string> makeUniqueDir(const std::string& dir, const std::string& prefix);

// Sets a directory's mode to 0700 (owner only).
support::Status makePrivate(const std::string& path);

// Names of the entries of dir that start with prefix, in ascending byte order.
std::vector<std::string> listByPrefix(const std::string& dir, const std::string& prefix);

// Removes path and everything under it; errors are ignored.
void removeAll(const std::string& path);

// Removes the entry `name` of dir with everything under it, but only when it is a folder
// this user made private the way makeUniqueDir and makePrivate make one: a directory (not
// a link to one) owned by this user with mode 0700 on POSIX; on Windows a directory that is
// no reparse point, owned by this user. Links are never followed, neither there nor inside.
// Errors are ignored; false when the entry was left alone.
bool removePrivateDir(const std::string& dir, const std::string& name);

// Joins two path components with the platform's separator.
std::string joinPath(const std::string& a, const std::string& b);

// An open file, closed when the object goes.
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Write-only, created exclusively (fails when the path exists), mode 0600.
  static support::Result<File> createExclusive(const std::string& path);
  // Write-only with truncation, mode 0600, never created.
  static support::Result<File> openTruncate(const std::string& path);
  static support::Result<File> openRead(const std::string& path);

  bool isOpen() const { return handle_ >= 0; }
  // Returns the bytes read; 0 at the end of the file.
  support::Result<std::size_t> read(std::span<char> buf);
  // Reads at offset, whatever the position that read() advances (Windows moves that
  // position as a side effect: a File is read one way or the other, never both). Several
  // threads may read one File this way at once. Returns the bytes read, fewer only at the
  // end of the file; 0 at or past the end.
  support::Result<std::size_t> readAt(std::uint64_t offset, std::span<char> buf) const;
  // The file's current size in bytes.
  support::Result<std::uint64_t> size() const;
  // Writes all of data or fails.
  support::Result<std::size_t> write(std::span<const char> data);
  // Writes all of data at offset, whatever the position that write() advances (Windows
  // moves that position as a side effect: a File is written one way or the other).
  support::Status writeAt(std::uint64_t offset, std::span<const char> data);
  support::Status close();

 private:
  explicit File(long long handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  long long handle_ = -1;
  std::string path_;
};

}  // namespace kestrova::platform
