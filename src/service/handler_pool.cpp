#include "service/handler_pool.hpp"

#include <chrono>

#include "platform/memory.hpp"

namespace kestrova::service {

void HandlerPool::run(std::function<void()> task) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    ended = takeEnded();
    tasks_.push_back(std::move(task));
    if (idle_ >= static_cast<int>(tasks_.size())) {
      cv_.notify_one();
    } else {
      std::thread t([this] { loop(); });
      threads_.emplace(t.get_id(), std::move(t));
    }
  }
  for (auto& t : ended) t.join();
}

void HandlerPool::stop() {
  std::map<std::thread::id, std::thread> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    all.swap(threads_);
  }
  for (auto& [id, t] : all) t.join();
}

void HandlerPool::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    bool got =
        cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !tasks_.empty() || stopping_; });
    --idle_;
    if (!got || tasks_.empty()) break;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
  // Hand this thread to whoever joins next; stop() may already have taken it.
  ended_.push_back(std::this_thread::get_id());
  // The last thread to go idle leaves the heap the pool's burst used; give it back.
  bool last = !stopping_ && ended_.size() == threads_.size();
  lock.unlock();
  if (last) platform::releaseFreeMemory();
}

std::vector<std::thread> HandlerPool::takeEnded() {
  std::vector<std::thread> out;
  for (auto id : ended_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    out.push_back(std::move(it->second));
    threads_.erase(it);
  }
  ended_.clear();
  return out;
}

}  // namespace kestrova::service
