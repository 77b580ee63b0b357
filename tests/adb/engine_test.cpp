// The seam as the rest of the bridge meets it: an install and a shell command through
// whichever engine serves, with the status record, the progress member and the reply forms.

#include "adb/engine.hpp"

#include <gtest/gtest.h>

#include "support/fake_adb_harness.hpp"

namespace kestrova::adb {
namespace {

namespace state = service::state;

// An engine that reports what it is told and records what it was asked.
class ScriptedEngine : public Engine {
 public:
  explicit ScriptedEngine(service::app& bridge) : bridge_(bridge) {}
  std::string_view name() const override { return service::engine::builtIn; }
  InstallOutcome install(const support::Context&, const std::string& target,
                         const std::string& apkPath, const InstallReport& report) override {
    asked = target + " " + apkPath;
    report.stage(state::installing, "Installing the APK… Keep the Fire TV powered on.");
    report.transfer(512, 2048);
    during = bridge_.currentStatus();
    return {std::string(state::success), "APK installed successfully."};
  }
  RunResult shell(const support::Context&, const std::string& target,
                  const std::string& command) override {
    asked = target + " " + command;
    return shellAnswer;
  }

  std::string asked;
  service::status during;
  RunResult shellAnswer{"out\n", std::nullopt};

 private:
  service::app& bridge_;
};

TEST(EngineSeam, InstallPublishesStagesAndProgressThenFinishes) {
  service::app bridge{"", "csrf", nullptr, "built-in"};
  ASSERT_TRUE(bridge.begin());
  testing::TempDir workspace;
  std::string apk = workspace.file("upload.apk");
  testing::writeFile(apk, "PK\x03\x04");
  ScriptedEngine engine(bridge);
  runInstall(bridge, engine, bridge.ctx(), "192.168.77.50:5555", apk);

  EXPECT_EQ(engine.asked, "192.168.77.50:5555 " + apk);
  EXPECT_EQ(engine.during.State, state::installing);
  ASSERT_TRUE(engine.during.Progress);
  EXPECT_EQ(engine.during.Progress->done, 512u);
  EXPECT_EQ(engine.during.Progress->total, 2048u);
  auto after = bridge.currentStatus();
  EXPECT_EQ(after.State, state::success);
  EXPECT_EQ(after.Message, "APK installed successfully.");
  EXPECT_FALSE(after.Progress);
  EXPECT_FALSE(bridge.busy());
}

TEST(EngineSeam, ShellEndpointAsksTheEngineWhenOneServes) {
  struct Case {
    std::string engine;
    RunResult answer;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"built-in", {"out\n", std::nullopt}, 200, "{\"ok\":true,\"output\":\"out\\n\"}\n"},
      {"built-in",
       {"", support::Error("approve the ADB debugging prompt on the Fire TV, then retry")},
       200,
       "{\"error\":\"approve the ADB debugging prompt on the Fire TV, then "
       "retry\",\"ok\":false,\"output\":\"\"}\n"},
      {"none", {}, 503, "{\"error\":\"ADB not found\"}\n"},
  };
  for (const auto& c : cases) {
    service::app bridge{"", "csrf", nullptr, c.engine};
    ScriptedEngine engine(bridge);
    engine.shellAnswer = c.answer;
    ShellOptions options;
    options.validateTarget = [](std::string_view host, std::string_view) {
      return support::Result<std::string>(std::string(host) + ":5555");
    };
    options.engine = &engine;
    service::Request request(
        "POST", "/api/adb/shell", {{"Host", "127.0.0.1:8765"}}, support::Context::background(),
        std::make_shared<support::StringReader>(
            R"({"host":"192.168.77.50","port":"","command":" id "})"));
    service::Reply reply;
    runShell(bridge, request, reply, options);
    EXPECT_EQ(reply.status, c.status) << c.engine;
    EXPECT_EQ(reply.body, c.body) << c.engine;
    EXPECT_EQ(engine.asked, c.status == 200 ? "192.168.77.50:5555 id" : "") << c.engine;
    EXPECT_FALSE(bridge.busy());
  }
}

}  // namespace
}  // namespace kestrova::adb
