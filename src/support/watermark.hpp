#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "support/context.hpp"
#include "support/error.hpp"

namespace kestrova::support {

// How much of a file that one thread is still writing another thread may read. The writer
// announces the file's size, raises the mark as its bytes pass their checks, and in the
// end either completes the mark (every byte released) or fails it (the reader gives up).
class Watermark {
 public:
  static constexpr std::string_view kWriterFailed = "the download stopped";

  Watermark() = default;
  Watermark(const Watermark&) = delete;
  Watermark& operator=(const Watermark&) = delete;

  // The file will hold total bytes; called once, before the first raise.
  void start(std::uint64_t total);
  // Bytes [0, level) may be read. A mark never goes down, nor past the size.
  void raise(std::uint64_t level);
  // Every byte may be read.
  void complete();
  // The writer stopped short: readers waiting now, or later, get kWriterFailed.
  void fail();

  struct Released {
    std::uint64_t level = 0;
    std::uint64_t total = 0;
  };
  // Waits until at least want bytes are released (all of them, when the file is smaller).
  // Fails with kWriterFailed, or with the context's reason when it ends first.
  Result<Released> waitFor(const Context& ctx, std::uint64_t want) const;

  // Ends once the whole file is released: a reader hangs what must start then on onDone.
  const Context& whole() const { return whole_; }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool started_ = false;
  bool failed_ = false;
  Released mark_;
  CancelableContext whole_ = withCancel(Context::background());
};

}  // namespace kestrova::support
