// kestrova-test-label: concurrency
#include "support/thread_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

namespace kestrova::support {
namespace {

using namespace std::chrono_literals;

TEST(ThreadGroup, DestroyingItWaitsForItsThreads) {
  std::promise<void> gate;
  std::atomic<bool> finished{false};
  {
    ThreadGroup group;
    group.start([&, opened = gate.get_future()] {
      opened.wait();
      finished = true;
    });
    gate.set_value();
  }
  EXPECT_TRUE(finished);
}

// The bounded wait at the program's end: a thread still blocked is let go, and it may end
// after the group is gone without touching it.
TEST(ThreadGroup, JoinWithinLetsABlockedThreadGoAndItEndsSafelyLater) {
  auto gate = std::make_shared<std::promise<void>>();
  auto left = std::make_shared<std::promise<void>>();
  auto leftDone = left->get_future();
  {
    ThreadGroup group;
    group.start([opened = gate->get_future().share(), left] {
      opened.wait();
      left->set_value();
    });
    EXPECT_FALSE(group.joinWithin(50ms));
  }
  gate->set_value();
  EXPECT_EQ(leftDone.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace kestrova::support
