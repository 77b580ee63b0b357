#pragma once

// Android's string pool chunk (ResStringPool), shared by the compiled XML of the manifest
// and the resource table. Strings are read one at a time through the offset table, so a
// pool of hundreds of thousands of strings costs nothing until one is asked for.

#include <cstdint>
#include <string>

#include "apk/source.hpp"
#include "support/error.hpp"

namespace kestrova::apk {

inline constexpr std::uint16_t kStringPoolType = 0x0001;

// The longest string we hand out, in UTF-16 units or UTF-8 bytes as the pool stores it:
// labels, class names and file paths are far shorter, and a longer one is refused rather
// than read.
inline constexpr std::uint32_t kMaxStringLength = 32 * 1024;

class StringPool {
 public:
  StringPool() = default;
  // The pool chunk at offset, which must lie whole inside the source. The source must
  // outlive the pool.
  static support::Result<StringPool> open(const ByteSource& source, std::uint64_t offset);

  std::uint32_t size() const { return count_; }
  // The string at index, as UTF-8 (UTF-16 converted; broken sequences become U+FFFD).
  support::Result<std::string> at(std::uint32_t index) const;

 private:
  const ByteSource* source_ = nullptr;
  std::uint64_t offsets_ = 0;       // where the offset table starts
  std::uint64_t stringsStart_ = 0;  // where the string data starts
  std::uint64_t stringsEnd_ = 0;    // where it ends (the styles or the chunk's end)
  std::uint32_t count_ = 0;
  bool utf8_ = false;
};

// Replaces what is not valid UTF-8 in text with U+FFFD, so that every string we hand on
// (to JSON, to a page) is valid.
std::string validUtf8(std::string_view text);

}  // namespace kestrova::apk
