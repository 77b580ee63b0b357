#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrova::support {

// The owner of threads started for work that runs on by itself (an operation, a browser
// opener, the server's handler threads): every thread it starts is joined, either by a
// later start() or joinEnded() once it has ended, or by join(), which the destructor calls.
// The owner is the object that outlives the work.
class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup() { join(); }

  // Runs task on a new thread of the group. Throws std::system_error when no thread can be
  // started, as std::thread does.
  void start(std::move_only_function<void()> task);

  // Joins the threads that have ended so far; never waits for one still at work.
  void joinEnded();

  // Waits for every thread started so far to end.
  void join();

  // Waits up to limit for every thread to end and joins them; true when all did. Only for
  // the end of the program, where work that cannot be cancelled may still be blocked in
  // the system: threads still running after the limit are let go, and the system ends them
  // with the process.
  bool joinWithin(std::chrono::milliseconds limit);

 private:
  // What a thread touches when it ends; shared, as a thread let go by joinWithin() may end
  // after the group is gone.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    // Keyed by a number of our own: a thread id may be reused once its thread is joined.
    std::map<std::uint64_t, std::thread> threads;
    std::vector<std::uint64_t> ended;
    std::uint64_t nextKey = 0;
    int running = 0;
  };

  // Called with the lock held: the threads that have ended, to be joined without it.
  std::vector<std::thread> takeEnded();

  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace kestrova::support
