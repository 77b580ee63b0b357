#include "support/watermark.hpp"

#include <algorithm>

namespace kestrova::support {

void Watermark::start(std::uint64_t total) {
  {
    std::lock_guard lock(mu_);
    started_ = true;
    mark_.total = total;
  }
  cv_.notify_all();
}

void Watermark::raise(std::uint64_t level) {
  bool whole = false;
  {
    std::lock_guard lock(mu_);
    mark_.level = std::max(mark_.level, std::min(level, mark_.total));
    whole = started_ && mark_.level == mark_.total;
  }
  cv_.notify_all();
  if (whole) whole_.cancel();
}

void Watermark::complete() { raise(UINT64_MAX); }

void Watermark::fail() {
  {
    std::lock_guard lock(mu_);
    failed_ = true;
  }
  cv_.notify_all();
}

Result<Watermark::Released> Watermark::waitFor(const Context& ctx, std::uint64_t want) const {
  // The context's end wakes the wait; taking the lock first means the wake cannot fall
  // between the waiter's check and its sleep.
  auto wake = ctx.onDone([this] {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] {
    return failed_ || ctx.done() || (started_ && mark_.level >= std::min(want, mark_.total));
  });
  if (failed_) return support::fail(std::string(kWriterFailed), ErrorKind::cutOff);
  if (ctx.done()) return support::fail(*ctx.err());
  return mark_;
}

}  // namespace kestrova::support
