// kestrova-test-label: concurrency
#include "service/handler_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace kestrova::service {
namespace {

using namespace std::chrono_literals;

// Counts thread-local destructors that have finished: a thread counts once it has
// unwound completely, which is what a join must wait for.
std::atomic<int> threadsUnwound{0};
struct UnwindMarker {
  bool used = false;
  ~UnwindMarker() {
    if (!used) return;
    std::this_thread::sleep_for(100ms);
    ++threadsUnwound;
  }
};
thread_local UnwindMarker marker;

std::thread::id runOn(HandlerPool& pool) {
  std::promise<std::thread::id> where;
  auto id = where.get_future();
  pool.run([&] {
    marker.used = true;
    where.set_value(std::this_thread::get_id());
  });
  return id.get();
}

TEST(HandlerPool, AnIdleThreadIsReusedThenEndsAndIsJoined) {
  threadsUnwound = 0;
  HandlerPool pool(300ms);
  auto first = runOn(pool);
  std::this_thread::sleep_for(50ms);  // the thread goes back to waiting
  EXPECT_EQ(runOn(pool), first) << "a request after a short pause reuses the idle thread";
  std::this_thread::sleep_for(1s);  // past the idle limit: that thread ends
  (void)runOn(pool);                // a new thread (its id may be the old one's: ids are reused)
  // The next run() joined the thread that ended: it has unwound completely.
  EXPECT_EQ(threadsUnwound, 1);
  pool.stop();
  EXPECT_EQ(threadsUnwound, 2) << "stop() waits for every thread";
}

TEST(HandlerPool, ABusyThreadNeverDelaysAnotherTask) {
  HandlerPool pool;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> entered;
  pool.run([&, released] {
    entered.set_value();
    released.wait();
  });
  entered.get_future().wait();
  std::promise<void> ran;
  auto done = ran.get_future();
  pool.run([&] { ran.set_value(); });
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  release.set_value();
}

}  // namespace
}  // namespace kestrova::service
