#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "support/io.hpp"

namespace kestrova::testing {

// Hands out a text a few bytes at a time (1, 2, ... 7, 1, ...), so every boundary and
// line of a body falls across reads somewhere. Optionally fails instead of ending.
class TrickleReader : public support::Reader {
 public:
  explicit TrickleReader(std::string data, std::optional<std::string> failure = std::nullopt)
      : data_(std::move(data)), failure_(std::move(failure)) {}

  support::Result<std::size_t> read(std::span<char> buf) override {
    if (pos_ == data_.size()) {
      if (failure_)
        return support::fail(*failure_, support::ErrorKind::cutOff);  // as a body cut off
      return 0;
    }
    step_ = step_ % 7 + 1;
    std::size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::optional<std::string> failure_;
  std::size_t pos_ = 0;
  std::size_t step_ = 0;
};

// A body made of literal texts and long runs of generated APK-like bytes (never CR or LF,
// so never a boundary), produced on the fly so that hundreds of megabytes cost no memory.
// It counts what was read and can call back once a given number of bytes has gone out.
class GeneratedBody : public support::Reader {
 public:
  struct Run {
    std::uint64_t size;
  };
  using Segment = std::variant<std::string, Run>;

  explicit GeneratedBody(std::vector<Segment> segments) : segments_(std::move(segments)) {
    for (std::size_t i = 0; i < pattern_.size(); ++i) {
      pattern_[i] = static_cast<char>(32 + (i * 7919) % 200);
    }
  }

  // Bytes of a run, by offset within it: a ZIP signature, then the pattern.
  static char runByte(std::uint64_t offset, const std::string& pattern) {
    static constexpr char kSignature[] = {'P', 'K', 3, 4};
    if (offset < 4) return kSignature[offset];
    return pattern[offset % pattern.size()];
  }

  void onBytes(std::uint64_t after, std::function<void()> callback) {
    trigger_ = after;
    callback_ = std::move(callback);
  }
  std::uint64_t bytesRead() const { return read_; }
  std::size_t largestRequest() const { return largest_; }
  bool touched() const { return touched_; }

  support::Result<std::size_t> read(std::span<char> buf) override {
    touched_ = true;
    largest_ = std::max(largest_, buf.size());
    while (index_ < segments_.size()) {
      std::uint64_t size = segmentSize(segments_[index_]);
      if (offset_ < size) break;
      ++index_;
      offset_ = 0;
    }
    if (index_ == segments_.size()) return 0;
    const Segment& seg = segments_[index_];
    std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), segmentSize(seg) - offset_));
    if (const auto* text = std::get_if<std::string>(&seg)) {
      std::memcpy(buf.data(), text->data() + offset_, n);
    } else {
      std::size_t done = 0;
      while (done < n && offset_ + done < 4) {
        buf[done] = runByte(offset_ + done, pattern_);
        ++done;
      }
      while (done < n) {
        std::size_t at = (offset_ + done) % pattern_.size();
        std::size_t k = std::min(n - done, pattern_.size() - at);
        std::memcpy(buf.data() + done, pattern_.data() + at, k);
        done += k;
      }
    }
    offset_ += n;
    read_ += n;
    if (callback_ && read_ >= trigger_) std::exchange(callback_, nullptr)();
    return n;
  }

  const std::string& pattern() const { return pattern_; }

 private:
  static std::uint64_t segmentSize(const Segment& s) {
    if (const auto* text = std::get_if<std::string>(&s)) return text->size();
    return std::get<Run>(s).size;
  }

  std::vector<Segment> segments_;
  std::string pattern_ = std::string(65521, '\0');  // prime, so runs do not align with reads
  std::size_t index_ = 0;
  std::uint64_t offset_ = 0;
  std::uint64_t read_ = 0;
  std::size_t largest_ = 0;
  bool touched_ = false;
  std::uint64_t trigger_ = 0;
  std::function<void()> callback_;
};

}  // namespace kestrova::testing
