#pragma once

// A read-ahead buffer over a source: many small neighbouring fields (central directory
// records, chunk headers) cost one read of the source instead of one each.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "apk/source.hpp"

namespace kestrova::apk {

class Window {
 public:
  // Reads no further than end; each refill reads block bytes (or what a request needs).
  Window(const ByteSource& source, std::uint64_t end, std::size_t block)
      : source_(source), end_(std::min(end, source.size())), block_(block) {}

  // The bytes [offset, offset + length). The view lasts until the next call.
  support::Result<std::string_view> bytes(std::uint64_t offset, std::size_t length) {
    if (!fits(offset, length, end_)) {
      return support::fail("read of " + std::to_string(length) + " bytes at " +
                           std::to_string(offset) + " runs past " + std::to_string(end_));
    }
    if (offset < start_ || offset - start_ + length > buffer_.size()) {
      std::size_t want = static_cast<std::size_t>(
          std::min<std::uint64_t>(std::max(block_, length), end_ - offset));
      buffer_.resize(want);
      start_ = offset;
      if (auto read = source_.readAt(offset, buffer_); !read) {
        buffer_.clear();
        return std::unexpected(read.error());
      }
    }
    return std::string_view(buffer_).substr(static_cast<std::size_t>(offset - start_), length);
  }

 private:
  const ByteSource& source_;
  std::uint64_t end_;
  std::size_t block_;
  std::uint64_t start_ = 0;
  std::string buffer_;
};

}  // namespace kestrova::apk
