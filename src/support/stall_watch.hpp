#pragma once

#include <condition_variable>
#include <mutex>

#include "support/context.hpp"
#include "support/thread_group.hpp"

namespace kestrova::support {

// A context that ends when nothing happened for a while: whoever moves bytes touches the
// watch with every piece, and a transfer that goes silent is ended as stalled instead of
// waiting for its overall deadline. The watch ends with its parent too.
class StallWatch {
 public:
  StallWatch(const Context& parent, Clock::duration limit);
  // Stops the watching thread and waits for it.
  ~StallWatch();
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  const Context& ctx() const { return ctx_.ctx(); }
  // Something happened: the silence starts again from now.
  void touch();
  // True once the watch ended its context for silence (not when the parent ended it).
  bool stalled() const;

 private:
  void watch();

  const Clock::duration limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Clock::time_point last_;
  bool stopping_ = false;
  bool stalled_ = false;
  CancelableContext ctx_;
  // Last, so that the thread starts once everything it uses is made.
  ThreadGroup watcher_;
};

}  // namespace kestrova::support
