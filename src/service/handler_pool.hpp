#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "support/thread_group.hpp"

namespace kestrova::service {

// The threads the server's request handlers run on.
//
// Every handler runs on a thread of its own and may block for a minute (a shell command,
// a scan). A task is never queued behind a busy thread: it goes to an idle thread when
// there is one and to a new thread otherwise. Idle threads are kept for a while so a page
// polling every 700 ms does not start a thread per request. The threads belong to a
// support::ThreadGroup, which joins them: one that ends after its idle time is joined by
// the next run(), the rest by stop(), so none is still unwinding when the program exits.
class HandlerPool {
 public:
  explicit HandlerPool(std::chrono::milliseconds idleLimit = std::chrono::seconds(30))
      : idleLimit_(idleLimit) {}
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;
  ~HandlerPool() { stop(); }

  void run(std::function<void()> task);

  // Ends the idle threads and waits for every thread.
  void stop();

 private:
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  int idle_ = 0;
  int live_ = 0;  // threads started and not yet out of their loop
  bool stopping_ = false;
  std::chrono::milliseconds idleLimit_;
  support::ThreadGroup threads_;
};

}  // namespace kestrova::service
