#include "support/stall_watch.hpp"

namespace kestrova::support {

StallWatch::StallWatch(const Context& parent, Clock::duration limit)
    : limit_(limit), last_(Clock::now()), ctx_(withCancel(parent)) {
  watcher_.start([this] { watch(); });
}

StallWatch::~StallWatch() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  watcher_.join();
}

void StallWatch::touch() {
  // No wake-up: the watcher finds the later time when its wait ends, and waits on.
  std::lock_guard lock(mu_);
  last_ = Clock::now();
}

bool StallWatch::stalled() const {
  std::lock_guard lock(mu_);
  return stalled_;
}

void StallWatch::watch() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    auto due = last_ + limit_;
    if (Clock::now() >= due) {
      // Only a context that is still running can stall; one its parent ended did not.
      stalled_ = !ctx_.ctx().done();
      lock.unlock();
      ctx_.cancel();
      return;
    }
    cv_.wait_until(lock, due);
  }
}

}  // namespace kestrova::support
