#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace kestrova::support {

// A source of bytes read in pieces. read() returns the number of bytes placed in buf;
// 0 means the end of the stream (only ever for a non-empty buf).
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<std::size_t> read(std::span<char> buf) = 0;
};

// Reads from a fixed text; used for small bodies and in tests.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> read(std::span<char> buf) override {
    std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// Reads up to max bytes from r (fewer only at the end of the stream).
inline Result<std::string> readUpTo(Reader& r, std::size_t max) {
  std::string out;
  char buf[4096];
  while (out.size() < max) {
    auto n = r.read(std::span<char>(buf, std::min(sizeof buf, max - out.size())));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace kestrova::support
