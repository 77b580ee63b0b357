#include "support/thread_group.hpp"

#include <algorithm>
#include <utility>

namespace kestrova::support {

void ThreadGroup::start(std::move_only_function<void()> task) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(s_->mu);
    ended = takeEnded();
    auto key = s_->nextKey++;
    // The thread reports its end under the lock, which is held until it is in the map.
    std::thread t([s = s_, key, task = std::move(task)]() mutable {
      task();
      task = nullptr;
      std::lock_guard lock(s->mu);
      --s->running;
      s->ended.push_back(key);
      s->cv.notify_all();
    });
    ++s_->running;
    s_->threads.emplace(key, std::move(t));
  }
  for (auto& t : ended) t.join();
}

void ThreadGroup::joinEnded() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(s_->mu);
    ended = takeEnded();
  }
  for (auto& t : ended) t.join();
}

void ThreadGroup::join() {
  for (;;) {
    std::map<std::uint64_t, std::thread> all;
    {
      std::lock_guard lock(s_->mu);
      all.swap(s_->threads);
    }
    if (all.empty()) return;
    for (auto& [key, t] : all) t.join();
    // Their keys may be in the ended list; with the threads joined, they go from it too.
    std::lock_guard lock(s_->mu);
    std::erase_if(s_->ended, [&](std::uint64_t k) { return all.contains(k); });
  }
}

bool ThreadGroup::joinWithin(std::chrono::milliseconds limit) {
  std::map<std::uint64_t, std::thread> all;
  std::vector<std::uint64_t> ended;
  {
    std::unique_lock lock(s_->mu);
    s_->cv.wait_for(lock, limit, [&] { return s_->running == 0; });
    all.swap(s_->threads);
    ended.swap(s_->ended);
  }
  bool allJoined = true;
  for (auto& [key, t] : all) {
    if (std::find(ended.begin(), ended.end(), key) != ended.end()) {
      t.join();
    } else {
      t.detach();
      allJoined = false;
    }
  }
  return allJoined;
}

std::vector<std::thread> ThreadGroup::takeEnded() {
  std::vector<std::thread> out;
  for (auto key : s_->ended) {
    auto it = s_->threads.find(key);
    if (it == s_->threads.end()) continue;
    out.push_back(std::move(it->second));
    s_->threads.erase(it);
  }
  s_->ended.clear();
  return out;
}

}  // namespace kestrova::support
