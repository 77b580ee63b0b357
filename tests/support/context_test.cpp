// kestrova-test-label: concurrency
#include "support/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kestrova::support {
namespace {

using namespace std::chrono_literals;

// No one polls the context, so only its own timer can end it. The 200ms sleep leaves wide margin
// over the 30ms deadline.
TEST(Context, DeadlineFiresByItselfAndRunsCallbacks) {
  auto ctx = withDeadline(Context::background(), 30ms);
  std::atomic<bool> fired{false};
  // The handle is kept alive for the whole test, because releasing it would unregister the
  // callback.
  auto handle = ctx.ctx().onDone([&] { fired = true; });
  // Nobody looks at the context: the timer alone must end it.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(fired);
  ASSERT_TRUE(ctx.ctx().err());
  EXPECT_EQ(ctx.ctx().err()->text(), "context deadline exceeded");
}

TEST(Context, CancelGivesCanceledAndIsOneWay) {
  auto ctx = withCancel(Context::background());
  EXPECT_FALSE(ctx.ctx().done());
  EXPECT_FALSE(ctx.ctx().err());
  ctx.cancel();
  // A second cancel has no further effect and does not change the reason.
  ctx.cancel();
  EXPECT_TRUE(ctx.ctx().done());
  EXPECT_EQ(ctx.ctx().err()->text(), "context canceled");
}

TEST(Context, ChildrenEndWithParentAndInheritTheReason) {
  auto parent = withDeadline(Context::background(), 40ms);
  auto child = withCancel(parent);
  // The grandchild asks for 10s but is capped by the parent's 40ms, so waitFor(2s) returns true.
  auto grandchild = withDeadline(child, 10s);
  EXPECT_TRUE(grandchild.ctx().waitFor(2s));
  EXPECT_EQ(child.ctx().err()->text(), "context deadline exceeded");
  EXPECT_EQ(grandchild.ctx().err()->text(), "context deadline exceeded");
  // A child's deadline never lies beyond its parent's.
  EXPECT_LE(*grandchild.ctx().deadline(), *parent.ctx().deadline());
}

TEST(Context, ALimitArmedLaterEndsItByDeadlineButNeverExtendsAnEarlierOne) {
  auto ctx = withCancel(Context::background());
  // With no deadline yet, waiting 50ms must time out and return false.
  EXPECT_FALSE(ctx.ctx().waitFor(50ms));
  ctx.expireAfter(30ms);
  EXPECT_TRUE(ctx.ctx().waitFor(5s));
  EXPECT_EQ(ctx.ctx().err()->text(), "context deadline exceeded");

  auto early = withDeadline(Context::background(), 40ms);
  // A later, longer limit must not push out the existing 40ms deadline.
  early.expireAfter(1h);
  EXPECT_TRUE(early.ctx().waitFor(5s)) << "the earlier deadline holds";
}

// A child created under a cancelled parent is already done at birth and takes the parent's reason.
TEST(Context, ChildOfEndedParentStartsEnded) {
  auto parent = withCancel(Context::background());
  parent.cancel();
  auto child = withDeadline(parent, 10s);
  EXPECT_TRUE(child.ctx().done());
  EXPECT_EQ(child.ctx().err()->text(), "context canceled");
}

TEST(Context, ReleasingAChildLeavesTheParentAlone) {
  auto parent = withCancel(Context::background());
  { auto child = withDeadline(parent, 10ms); }
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(parent.ctx().done());
}

TEST(Context, UnregisteredCallbackNeverRuns) {
  auto ctx = withCancel(Context::background());
  bool ran = false;
  {
    // The handle goes out of scope here, which unregisters the callback before the cancel.
    auto handle = ctx.ctx().onDone([&] { ran = true; });
  }
  ctx.cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, OnDoneOfEndedContextRunsAtOnce) {
  auto ctx = withCancel(Context::background());
  ctx.cancel();
  bool ran = false;
  // Registering on an already-ended context runs the callback immediately, inside onDone.
  auto handle = ctx.ctx().onDone([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(Context, ResetWaitsForARunningCallback) {
  auto ctx = withCancel(Context::background());
  std::atomic<bool> entered{false}, finished{false};
  auto handle = ctx.ctx().onDone([&] {
    entered = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  // The callback runs on the canceller thread. The main thread waits until it has entered, then
  // resets the handle.
  std::thread canceller([&] { ctx.cancel(); });
  while (!entered) std::this_thread::yield();
  // reset must block until the running callback returns, so finished is already true afterwards.
  handle.reset();
  // The callback may refer to what the resetting scope is about to destroy.
  EXPECT_TRUE(finished);
  canceller.join();
}

// A zero deadline has already expired when withDeadline returns, and it reports deadline exceeded
// rather than cancelled.
TEST(Context, ZeroDeadlineEndsAtOnce) {
  auto ctx = withDeadline(Context::background(), 0ms);
  EXPECT_TRUE(ctx.ctx().done());
  EXPECT_TRUE(ctx.ctx().deadlineExceeded());
}

}  // namespace
}  // namespace kestrova::support
