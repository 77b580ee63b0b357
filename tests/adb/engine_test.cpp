// The seam as the rest of the bridge meets it: an install and a shell command through
// whichever engine serves, with the status record, the progress member and the reply forms.

#include "adb/engine.hpp"

#include <gtest/gtest.h>

#include "adb/run_install.hpp"
#include "adb/shell_endpoint.hpp"
#include "fakes/fake_adb_harness.hpp"
#include "fakes/fake_engine.hpp"
#include "service/http.hpp"
#include "support/io.hpp"

namespace kestrova::adb {
namespace {

namespace state = service::state;
using service::Step;

const Target kTarget{{192, 168, 77, 50}, 5555};

TEST(EngineSeam, InstallPublishesStagesAndProgressThenFinishes) {
  // The last argument names the engine in use; "built-in" serves. begin() takes the operation
  // slot, and runInstall must give it back, which busy() checks at the end.
  service::app bridge{"", "csrf", nullptr, "built-in"};
  ASSERT_TRUE(bridge.begin(service::Operation::uploadInstall));
  testing::TempDir workspace;
  std::string apk = workspace.file("upload.apk");
  testing::writeFile(apk, "PK\x03\x04");
  testing::FakeEngine engine;
  service::status during;
  // The callback runs inside runInstall, so the status read here is the live mid-install record
  // and not the final one.
  engine.onInstall = [&](const support::Context&, const Target&, const ApkSource&,
                         const InstallReport& report) {
    report.stage(Step::transferring, "Installing the APK… Keep the Fire TV powered on.");
    // 512 of 2048 bytes must reach the status as the Progress member.
    report.transfer(512, 2048);
    during = bridge.currentStatus();
    return service::Outcome::success("APK installed successfully.");
  };
  runInstall(bridge, engine, bridge.ctx(), kTarget, apk);

  ASSERT_EQ(engine.installs.size(), 1u);
  EXPECT_EQ(engine.installs[0].target, "192.168.77.50:5555");
  EXPECT_EQ(engine.installs[0].apkPath, apk);
  EXPECT_EQ(during.State, state::installing);
  EXPECT_EQ(during.CurrentStep, Step::transferring);
  EXPECT_EQ(during.Op, service::Operation::uploadInstall);
  ASSERT_TRUE(during.Progress);
  EXPECT_EQ(during.Progress->done, 512u);
  EXPECT_EQ(during.Progress->total, 2048u);
  // After success, the step is done and Progress is cleared, so a finished install shows no stale
  // byte count.
  auto after = bridge.currentStatus();
  EXPECT_EQ(after.State, state::success);
  EXPECT_EQ(after.Message, "APK installed successfully.");
  EXPECT_EQ(after.CurrentStep, Step::done);
  EXPECT_FALSE(after.Progress);
  EXPECT_FALSE(bridge.busy());
}

TEST(EngineSeam, AFailedInstallKeepsItsKindInTheRecord) {
  service::app bridge{"", "csrf", nullptr, "built-in"};
  ASSERT_TRUE(bridge.begin(service::Operation::uploadInstall));
  testing::FakeEngine engine;
  engine.outcome =
      service::Outcome{std::string(state::actionableFailure), "Fire OS rejected the APK: x",
                       support::ErrorKind::installRefused, "INSTALL_FAILED_OLDER_SDK"};
  // The path does not exist, yet the engine's outcome is still the one recorded. Its ErrorKind and
  // detail code are copied into the status Kind and Detail.
  runInstall(bridge, engine, bridge.ctx(), kTarget, "/nonexistent.apk");
  auto after = bridge.currentStatus();
  EXPECT_EQ(after.Kind, support::ErrorKind::installRefused);
  EXPECT_EQ(after.Detail, "INSTALL_FAILED_OLDER_SDK");
}

TEST(EngineSeam, ShellEndpointAsksTheEngineWhenOneServes) {
  struct Case {
    bool serves;
    RunResult answer;
    int status;
    std::string body;
  };
  // Three paths: an answer gives 200 with the output; an engine error gives 200 with ok false and
  // the error's kind name; no engine gives 503 adb_missing without calling anything.
  const Case cases[] = {
      {true, {"out\n", std::nullopt}, 200, "{\"ok\":true,\"output\":\"out\\n\"}\n"},
      {true,
       {"", support::Error("approve the prompt on the Fire TV (tick “Always allow from this computer”, then Allow), then retry",
                           support::ErrorKind::approvalNeeded)},
       200,
       "{\"error\":\"approve the prompt on the Fire TV (tick “Always allow from this computer”, then Allow), then retry\",\"kind\":\"approval_needed\",\"ok\":false,\"output\":\"\"}\n"},
      {false, {}, 503, "{\"error\":\"ADB not found\",\"kind\":\"adb_missing\"}\n"},
  };
  for (const auto& c : cases) {
    // "none" together with a null engine pointer stands for the no-engine case.
    service::app bridge{"", "csrf", nullptr, c.serves ? "built-in" : "none"};
    testing::FakeEngine engine;
    engine.shellAnswer = c.answer;
    // The validator ignores host and port and always yields kTarget, so the empty port in the body
    // still ends as 5555.
    auto validate = [](std::string_view, std::string_view) {
      return support::Result<Target>(kTarget);
    };
    // The command " id " must reach the engine trimmed to "id", prefixed by the target.
    service::Request request("POST", "/api/adb/shell", {{"Host", "127.0.0.1:8765"}},
                             support::Context::background(),
                             std::make_shared<support::StringReader>(
                                 R"({"host":"192.168.77.50","port":"","command":" id "})"));
    service::Reply reply;
    runShell(bridge, request, reply, c.serves ? &engine : nullptr, validate);
    EXPECT_EQ(reply.status, c.status) << c.serves;
    EXPECT_EQ(reply.body, c.body) << c.serves;
    EXPECT_EQ(engine.shells, c.serves ? std::vector<std::string>{"192.168.77.50:5555 id"}
                                      : std::vector<std::string>{});
    // The operation is recorded as shell even when no engine serves, and the slot is free again
    // afterwards.
    EXPECT_EQ(bridge.currentStatus().Op, service::Operation::shell);
    // An engine error's kind is copied into the status.
    if (c.answer.error) EXPECT_EQ(bridge.currentStatus().Kind, c.answer.error->kind());
    EXPECT_FALSE(bridge.busy());
  }
}

}  // namespace
}  // namespace kestrova::adb
