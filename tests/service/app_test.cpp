#include "service/app.hpp"

#include <gtest/gtest.h>

#include "service/replies.hpp"

#include <atomic>
#include <thread>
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

}  // namespace
}  // namespace kestrova::service
