// kestrova-test-label: concurrency
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "service/app.hpp"

namespace kestrova::service {
namespace {

// The bridge owns its operations' threads: going away, it ends the one still running and
// waits for it, so none runs on against a bridge that is gone.
TEST(AppLifetime, DestroyingTheBridgeEndsAndJoinsARunningOperation) {
  std::promise<void> started;
  std::atomic<bool> ended{false};
  {
    app bridge{"", "t", nullptr};
    ASSERT_TRUE(bridge.begin(Operation::uploadInstall));
    bridge.startOperation([&](const support::Context& ctx) {
      started.set_value();
      ctx.wait();
      ended = true;
    });
    started.get_future().wait();
  }
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace kestrova::service
