#include "service/app.hpp"

#include <gtest/gtest.h>

#include "service/replies.hpp"
#include "sources/workspace.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace kestrova::service {
namespace {

TEST(App, ExactlyOneConcurrentBeginWins) {
  for (int round = 0; round < 50; ++round) {
    app bridge{"", "t", nullptr};
    std::atomic<int> winners{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        if (bridge.begin()) ++winners;
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    ASSERT_EQ(winners, 1);
  }
}

TEST(App, SlotProtocol) {
  app bridge{"", "t", nullptr};
  ASSERT_TRUE(bridge.begin());
  bridge.update("installing", "x");
  EXPECT_FALSE(bridge.begin()) << "update keeps the slot";
  EXPECT_EQ(bridge.currentStatus().State, "installing");
  bridge.finish("success", "done");
  EXPECT_FALSE(bridge.busy());
  bridge.finish("empty", "again");  // on a free slot: writes, stays free
  EXPECT_FALSE(bridge.busy());
  EXPECT_EQ(bridge.currentStatus().Message, "again");
  ASSERT_TRUE(bridge.begin());
  EXPECT_FALSE(bridge.begin());
  EXPECT_EQ(bridge.currentStatus().Message, "again") << "a refused begin changes nothing";
}

TEST(App, ProgressShowsOnlyWhileItsStageRuns) {
  app bridge{"", "t", nullptr};
  auto statusBody = [&bridge] {
    Reply reply;
    writeStatus(reply, 200, bridge);
    return reply.body;
  };
  ASSERT_TRUE(bridge.begin());
  bridge.update("installing", "sending");
  bridge.setProgress(1024, 4096);
  EXPECT_EQ(statusBody(),
            "{\"state\":\"installing\",\"message\":\"sending\","
            "\"progress\":{\"done\":1024,\"total\":4096}}\n");
  bridge.update("installing", "next stage");
  EXPECT_EQ(statusBody(), "{\"state\":\"installing\",\"message\":\"next stage\"}\n");
  bridge.setProgress(1, 2);
  bridge.finish("success", "done");
  EXPECT_EQ(statusBody(), "{\"state\":\"success\",\"message\":\"done\"}\n");
}

TEST(App, OperationAfterCancelSeesEndedContextAndCleanupWaits) {
  app bridge{"", "t", nullptr};
  bridge.cancelOperations();
  std::atomic<bool> sawDone{false};
  bridge.startOperation([&](const support::Context& ctx) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sawDone = ctx.done();
  });
  bridge.waitForCleanup();
  EXPECT_TRUE(sawDone);
}

// Notes, when it is destroyed, how many operations the bridge still counts.
class CountAtRelease {
 public:
  CountAtRelease(support::WaitGroup& wg, std::shared_ptr<int> seen)
      : wg_(&wg), seen_(std::move(seen)) {}
  CountAtRelease(CountAtRelease&& other) noexcept
      : wg_(std::exchange(other.wg_, nullptr)), seen_(std::move(other.seen_)) {}
  CountAtRelease(const CountAtRelease&) = delete;
  CountAtRelease& operator=(const CountAtRelease&) = delete;
  ~CountAtRelease() {
    if (wg_) *seen_ = wg_->count();
  }

 private:
  support::WaitGroup* wg_;
  std::shared_ptr<int> seen_;
};

// The operation owns its workspace: however the operation ends, the workspace is gone by
// the time the bridge stops counting the operation, so shutdown never leaves one behind.
TEST(App, AnOperationsWorkspaceGoesWithItBeforeItStopsBeingCounted) {
  struct Case {
    const char* name;
    bool shutdown;  // the operation runs until the bridge cancels it
  };
  for (const Case& c : {Case{"ends by itself", false}, Case{"ends at shutdown", true}}) {
    SCOPED_TRACE(c.name);
    app bridge{"", "t", nullptr};
    auto ws = sources::Workspace::create();
    ASSERT_TRUE(ws) << ws.error().text();
    std::string dir = ws->path();
    auto seen = std::make_shared<int>(-1);
    bridge.startOperation([ws = std::move(*ws), probe = CountAtRelease(bridge.opsWG, seen),
                           shutdown = c.shutdown](const support::Context& ctx) {
      if (shutdown) ctx.wait();
    });
    if (c.shutdown) {
      EXPECT_TRUE(std::filesystem::exists(dir));
      bridge.cancelOperations();
    }
    bridge.waitForCleanup();
    EXPECT_FALSE(std::filesystem::exists(dir));
    EXPECT_EQ(*seen, 1);  // released while the operation was still counted
  }
}

}  // namespace
}  // namespace kestrova::service
