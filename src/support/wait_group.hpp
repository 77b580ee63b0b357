#pragma once

#include <condition_variable>
#include <mutex>

namespace kestrova::support {

// Counts outstanding tasks; wait() blocks until the count is back at zero.
class WaitGroup {
 public:
  void add(int n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ == 0) cv_.notify_all();
  }
  void done() { add(-1); }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ <= 0; });
  }
  int count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Raises a wait group for the lifetime of a scope.
class WaitGroupGuard {
 public:
  explicit WaitGroupGuard(WaitGroup& wg) : wg_(wg) { wg_.add(1); }
  ~WaitGroupGuard() { wg_.done(); }
  WaitGroupGuard(const WaitGroupGuard&) = delete;
  WaitGroupGuard& operator=(const WaitGroupGuard&) = delete;

 private:
  WaitGroup& wg_;
};

}  // namespace kestrova::support
