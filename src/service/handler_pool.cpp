#include "service/handler_pool.hpp"

#include "platform/memory.hpp"

namespace kestrova::service {

void HandlerPool::run(std::function<void()> task) {
  bool startThread = false;
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    if (idle_ >= static_cast<int>(tasks_.size())) {
      cv_.notify_one();
    } else {
      startThread = true;
      ++live_;
    }
  }
  // Threads that ended after their idle time are joined here, outside the lock: one may
  // still be running its thread-local destructors.
  threads_.joinEnded();
  if (!startThread) return;
  try {
    threads_.start([this] { loop(); });
  } catch (...) {
    std::lock_guard lock(mu_);
    --live_;
    throw;
  }
}

void HandlerPool::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  threads_.join();
}

void HandlerPool::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    bool got = cv_.wait_for(lock, idleLimit_, [&] { return !tasks_.empty() || stopping_; });
    --idle_;
    if (!got || tasks_.empty()) break;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
  // The last thread to go idle leaves the heap the pool's burst used; give it back.
  bool last = --live_ == 0 && !stopping_;
  lock.unlock();
  if (last) platform::releaseFreeMemory();
}

}  // namespace kestrova::service
