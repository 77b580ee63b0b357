// kestrova-test-label: concurrency
#include "service/app.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "service/replies.hpp"
#include "sources/workspace.hpp"

namespace kestrova::service {
namespace {

// Races eight threads on begin against one bridge and repeats the race 50 times, so any
// interleaving that lets two threads take the slot has many chances to appear. Every round must
// end with exactly one winner.
TEST(App, ExactlyOneConcurrentBeginWins) {
  for (int round = 0; round < 50; ++round) {
    app bridge{"", "t", nullptr};
    std::atomic<int> winners{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        if (bridge.begin(Operation::shell)) ++winners;
      });
    }
    // Set only after all eight threads exist. Every thread is joined before the assertion, so
    // winners holds every thread's result.
    go = true;
    for (auto& t : threads) t.join();
    ASSERT_EQ(winners, 1);
  }
}

// Walks the slot through one begin, update, finish cycle. Update leaves the slot taken, finish
// frees it, and a second finish on a free slot still writes its message. After that, begin on scan
// takes the slot, and a refused begin leaves the record as it was.
TEST(App, SlotProtocol) {
  app bridge{"", "t", nullptr};
  ASSERT_TRUE(bridge.begin(Operation::uploadInstall));
  bridge.update(Step::installing, "x");
  EXPECT_FALSE(bridge.begin(Operation::shell)) << "update keeps the slot";
  EXPECT_EQ(bridge.currentStatus().State, "installing");
  bridge.finish("success", "done");
  EXPECT_FALSE(bridge.busy());
  bridge.finish("empty", "again");  // on a free slot: writes, stays free
  EXPECT_FALSE(bridge.busy());
  EXPECT_EQ(bridge.currentStatus().Message, "again");
  ASSERT_TRUE(bridge.begin(Operation::scan));
  EXPECT_FALSE(bridge.begin(Operation::shell));
  EXPECT_EQ(bridge.currentStatus().Message, "again") << "a refused begin changes nothing";
}

// Renders the bridge's record through writeStatus with status 200 and returns only the body, so
// the tests compare the exact JSON bytes a client would receive.
std::string statusBody(const app& bridge) {
  Reply reply;
  writeStatus(reply, 200, bridge);
  return reply.body;
}

// The progress object appears only between setProgress and the next stage change. Updating to
// installing drops it, even though the operation is still running.
TEST(App, ProgressShowsOnlyWhileItsStageRuns) {
  app bridge{"", "t", nullptr};
  ASSERT_TRUE(bridge.begin(Operation::uploadInstall));
  bridge.update(Step::transferring, "sending");
  bridge.setProgress(1024, 4096);
  EXPECT_EQ(statusBody(bridge),
            "{\"state\":\"installing\",\"message\":\"sending\",\"operation\":\"upload_install\","
            "\"step\":\"transferring\",\"run\":1,\"progress\":{\"done\":1024,\"total\":4096}}\n");
  bridge.update(Step::installing, "next stage");
  EXPECT_EQ(statusBody(bridge),
            "{\"state\":\"installing\",\"message\":\"next stage\",\"operation\":\"upload_install\","
            "\"step\":\"installing\",\"run\":1}\n");
  // Progress set during installing, followed by finish: the done record has no progress field, so
  // progress never outlives the stage it was given in.
  bridge.setProgress(1, 2);
  bridge.finish("success", "done");
  EXPECT_EQ(statusBody(bridge),
            "{\"state\":\"success\",\"message\":\"done\",\"operation\":\"upload_install\","
            "\"step\":\"done\",\"run\":1}\n");
}

// The record names the operation from its first write on: until then an earlier outcome
// stands as it was, and never reads as the new operation's.
TEST(App, OperationShowsFromItsFirstWrite) {
  app bridge{"", "t", nullptr};
  // A fresh bridge's record has no run field at all, unlike every record written after a begin.
  EXPECT_EQ(statusBody(bridge),
            "{\"state\":\"disconnected\",\"message\":\"Ready to connect.\",\"operation\":\"none\","
            "\"step\":\"idle\"}\n");
  ASSERT_TRUE(bridge.begin(Operation::scan));
  bridge.finish("empty", "nothing");
  ASSERT_TRUE(bridge.begin(Operation::relayInstall));
  // Begin alone writes nothing, so the record still names scan, the operation that finished
  // before.
  EXPECT_EQ(bridge.currentStatus().Op, Operation::scan);
  bridge.update(Step::downloading, "Downloading…");
  EXPECT_EQ(bridge.currentStatus().Op, Operation::relayInstall);
  // The first write brings in the new operation, and downloading maps to the disconnected state
  // word.
  EXPECT_EQ(bridge.currentStatus().State, "disconnected");
}

// Each operation numbers its record: a second install that fails just like the first
// still reads as a new outcome, and a refused begin numbers nothing.
TEST(App, EachOperationNumbersItsRecord) {
  app bridge{"", "t", nullptr};
  // Run starts at 0 before any operation. The refused begin on scan numbers nothing, so the first
  // finish shows run 1.
  EXPECT_EQ(bridge.currentStatus().Run, 0u);
  const Outcome refused{"actionable_failure", "Could not connect", support::ErrorKind::tvRefused,
                        std::nullopt};
  ASSERT_TRUE(bridge.begin(Operation::uploadInstall));
  EXPECT_FALSE(bridge.begin(Operation::scan));
  bridge.finish(refused);
  std::string first = statusBody(bridge);
  EXPECT_NE(first.find("\"run\":1,"), std::string::npos) << first;
  ASSERT_TRUE(bridge.begin(Operation::uploadInstall));
  // The second begin alone leaves the body byte for byte equal to the first outcome, run number
  // included. Only the operation's own write moves run to 2, which is then the sole difference
  // between two identical failures.
  EXPECT_EQ(statusBody(bridge), first) << "unchanged until the operation writes";
  bridge.finish(refused);
  std::string second = statusBody(bridge);
  EXPECT_NE(second, first);
  EXPECT_NE(second.find("\"run\":2,"), std::string::npos) << second;
}

// A failure's kind and detail go with its outcome, and no later write keeps them.
TEST(App, FailureCarriesItsKindUntilTheNextWrite) {
  app bridge{"", "t", nullptr};
  ASSERT_TRUE(bridge.begin(Operation::uploadInstall));
  bridge.finish(Outcome{"actionable_failure", "Fire OS rejected the APK: x",
                        support::ErrorKind::installRefused, "INSTALL_FAILED_OLDER_SDK"});
  // Kind and detail follow run in the body, with the kind written as install_refused.
  EXPECT_EQ(
      statusBody(bridge),
      "{\"state\":\"actionable_failure\",\"message\":\"Fire OS rejected the APK: x\","
      "\"operation\":\"upload_install\",\"step\":\"done\",\"run\":1,\"kind\":\"install_refused\","
      "\"detail\":\"INSTALL_FAILED_OLDER_SDK\"}\n");
  ASSERT_TRUE(bridge.begin(Operation::shell));
  bridge.update(Step::running, "Running");
  // An update from the next operation clears both optional fields instead of carrying them over.
  EXPECT_FALSE(bridge.currentStatus().Kind);
  EXPECT_FALSE(bridge.currentStatus().Detail);
}

// Pairs each step in the table with the state word update must map it to. Each row gets a fresh
// bridge, so no earlier write can affect the row's result.
TEST(App, EachProgressStepHasItsStateWord) {
  struct Row {
    Step step;
    std::string_view state;
  };
  for (auto [step, word] :
       {Row{Step::downloading, "disconnected"}, Row{Step::connecting, "disconnected"},
        Row{Step::awaitingApproval, "awaiting_authorization"}, Row{Step::connected, "connected"},
        Row{Step::running, "connected"}, Row{Step::transferring, "installing"},
        Row{Step::installing, "installing"}}) {
    app bridge{"", "t", nullptr};
    ASSERT_TRUE(bridge.begin(Operation::uploadInstall));
    bridge.update(step, "m");
    EXPECT_EQ(bridge.currentStatus().State, word) << stepName(step);
  }
}

// cancelOperations comes before startOperation. The operation still runs, and after its 50 ms
// sleep its context already reports done, so a cancel also reaches operations started later.
// waitForCleanup must not return before the callable has stored that answer, or sawDone would
// still read false.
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
  // Keeps a pointer to the wait group and a shared slot for the count. The slot is shared so the
  // test can read it after the callable holding this object is gone.
  CountAtRelease(support::WaitGroup& wg, std::shared_ptr<int> seen)
      : wg_(&wg), seen_(std::move(seen)) {}
  // The move empties the source's pointer, so only the final owner records a count. The moved-from
  // temporaries left behind while the lambda is built write nothing.
  CountAtRelease(CountAtRelease&& other) noexcept
      : wg_(std::exchange(other.wg_, nullptr)), seen_(std::move(other.seen_)) {}
  CountAtRelease(const CountAtRelease&) = delete;
  CountAtRelease& operator=(const CountAtRelease&) = delete;
  ~CountAtRelease() {
    // Records the wait group's count at the moment of destruction. A slot still at -1 means no
    // owner with a live pointer has been destroyed.
    if (wg_) *seen_ = wg_->count();
  }

 private:
  support::WaitGroup* wg_;
  std::shared_ptr<int> seen_;
};

// The operation owns its workspace: however the operation ends, the workspace is gone by
// the time the bridge stops counting the operation, so shutdown never leaves one behind.
TEST(App, AnOperationsWorkspaceGoesWithItBeforeItStopsBeingCounted) {
  // Two ways for an operation to end: returning at once, or waiting on its context until
  // cancelOperations ends it.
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
    // Both the workspace and the probe are captured by value, so they are destroyed along with the
    // operation's callable. The probe's count shows whether that destruction happens before opsWG
    // stops counting the operation.
    bridge.startOperation([ws = std::move(*ws), probe = CountAtRelease(bridge.opsWG, seen),
                           shutdown = c.shutdown](const support::Context& ctx) {
      if (shutdown) ctx.wait();
    });
    if (c.shutdown) {
      // While the operation waits for cancellation it still holds the workspace, so the directory
      // must still be on disk here.
      EXPECT_TRUE(std::filesystem::exists(dir));
      bridge.cancelOperations();
    }
    bridge.waitForCleanup();
    // After waitForCleanup the directory is gone in both cases.
    EXPECT_FALSE(std::filesystem::exists(dir));
    EXPECT_EQ(*seen, 1);  // released while the operation was still counted
  }
}

}  // namespace
}  // namespace kestrova::service
