/*
 * Implements positional reads for the three byte sources. Each one first checks the requested
 * range against its own size with fits(), so a read past the end fails with a message naming the
 * offset, length and size instead of returning short data. A slice shifts the offset and hands the
 * read to its base. A file source checks against the size it measured at open.
 */
#include "apk/source.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace kestrova::apk {

namespace {
support::Status outOfRange(std::uint64_t offset, std::size_t length, std::uint64_t size) {
  return support::fail("read of " + std::to_string(length) + " bytes at " + std::to_string(offset) +
                       " lies outside " + std::to_string(size) + " bytes");
}
}  // namespace

support::Status MemorySource::readAt(std::uint64_t offset, std::span<char> out) const {
  if (!fits(offset, out.size(), bytes_.size())) return outOfRange(offset, out.size(), size());
  std::copy_n(bytes_.data() + offset, out.size(), out.data());
  return {};
}

support::Status SliceSource::readAt(std::uint64_t offset, std::span<char> out) const {
  if (!fits(offset, out.size(), size_)) return outOfRange(offset, out.size(), size_);
  // The check above keeps offset plus out.size() within size_, so when the slice's range lies
  // inside its base, the shifted read also stays inside the base.
  return base_.readAt(offset_ + offset, out);
}

support::Result<FileSource> FileSource::open(const std::string& path) {
  auto file = platform::File::openRead(path);
  if (!file) return std::unexpected(file.error());
  auto size = file->size();
  if (!size) return std::unexpected(size.error());
  return FileSource(std::move(*file), *size);
}

support::Status FileSource::readAt(std::uint64_t offset, std::span<char> out) const {
  if (!fits(offset, out.size(), size_)) return outOfRange(offset, out.size(), size_);
  auto n = file_.readAt(offset, out);
  if (!n) return std::unexpected(n.error());
  // The file shrank under us: its bytes are no longer the ones we measured.
  if (*n != out.size())
    return support::fail("the file ended early at " + std::to_string(offset + *n));
  return {};
}

}  // namespace kestrova::apk
