#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrova::service {

// The threads the server's request handlers run on.
//
// Every handler runs on a thread of its own and may block for a minute (a shell command,
// a scan). A task is never queued behind a busy thread: it goes to an idle thread when
// there is one and to a new thread otherwise. Idle threads are kept for a while so a page
// polling every 700 ms does not start a thread per request. Every thread is joined: one
// that ends after its idle time is joined by the next run(), the rest by stop(), so none
// is still unwinding when the program exits.
class HandlerPool {
 public:
  HandlerPool() = default;
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;
  ~HandlerPool() { stop(); }

  void run(std::function<void()> task);

  // Ends the idle threads and waits for every thread; tasks still queued are dropped.
  void stop();

 private:
  void loop();
  // Called with mu_ held: the threads that left their loop, to be joined without it.
  std::vector<std::thread> takeEnded();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> ended_;
  int idle_ = 0;
  bool stopping_ = false;
};

}  // namespace kestrova::service
