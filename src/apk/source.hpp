#pragma once

// Where the APK reader's bytes come from: random access to a file on disk or to bytes in
// memory. Everything in apk/ reads through this seam, so the same parsers serve a file of
// hundreds of megabytes (read in small ranges) and a fuzz input (held whole).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/files.hpp"
#include "support/error.hpp"

namespace kestrova::apk {

// Whether [offset, offset + length) lies inside [0, size), without overflow.
constexpr bool fits(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return offset <= size && length <= size - offset;
}

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t size() const = 0;
  // Fills all of out with the bytes at offset, or fails: a range that does not lie whole
  // inside the source is an error, never a short read.
  virtual support::Status readAt(std::uint64_t offset, std::span<char> out) const = 0;
};

// Bytes in memory (tests, fuzz targets, a table inflated from the archive). The bytes
// are not copied: they must outlive the source.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  support::Status readAt(std::uint64_t offset, std::span<char> out) const override;

 private:
  std::string_view bytes_;
};

// A range of another source seen as a source of its own, such as an entry stored
// uncompressed inside the archive. The base must outlive it.
class SliceSource final : public ByteSource {
 public:
  // The range must lie inside base (the caller checked it with fits()).
  SliceSource(const ByteSource& base, std::uint64_t offset, std::uint64_t size)
      : base_(base), offset_(offset), size_(size) {}
  std::uint64_t size() const override { return size_; }
  support::Status readAt(std::uint64_t offset, std::span<char> out) const override;

 private:
  const ByteSource& base_;
  std::uint64_t offset_;
  std::uint64_t size_;
};

// A file read by position. Its size is taken once, at open: the file is a finished
// download or upload that nobody writes any more.
class FileSource final : public ByteSource {
 public:
  static support::Result<FileSource> open(const std::string& path);
  std::uint64_t size() const override { return size_; }
  support::Status readAt(std::uint64_t offset, std::span<char> out) const override;

 private:
  FileSource(platform::File file, std::uint64_t size) : file_(std::move(file)), size_(size) {}
  platform::File file_;
  std::uint64_t size_ = 0;
};

}  // namespace kestrova::apk
