// The built-in engine's AUTH against the device emulator with the user's real key: the
// approval prompt and its stages, a prompt that is never answered, and key sharing with
// Debian's adb (a TV that trusted one trusts the other, without a new prompt).

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "adb/client/engine.hpp"
#include "fakes/emulator_harness.hpp"
#include "platform/dial.hpp"
#include "platform/process.hpp"

namespace kestrova::adb::client {
namespace {

using namespace std::chrono_literals;
using testing::Emulator;
namespace state = service::state;

BuiltInTimings quick() {
  BuiltInTimings t;
  t.connect = 3s;
  t.approval = 3s;
  t.shellApproval = 1s;
  t.install = 20s;
  t.shell = 5s;
  t.retryPause = 50ms;
  return t;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(apk_, std::ios::binary) << "PK\x03\x04" << std::string(100000, 'a');
  }
  struct Installed {
    service::Outcome outcome;
    std::vector<std::string> states;
  };
  Installed install(const Emulator& e, BuiltInTimings t = quick()) {
    BuiltInEngine engine(userKeySigner, t);
    Installed r;
    InstallReport report{
        [&r](service::Step s, std::string_view) { r.states.emplace_back(service::stateOf(s)); },
        {}};
    r.outcome =
        engine.install(support::Context::background(), e.address(), ApkSource{apk_}, report);
    return r;
  }

  kestrova::testing::TempDir home_{"kestrova-adb-home"};
  kestrova::testing::ScopedEnv homeEnv_{"HOME", home_.path()};
  kestrova::testing::ScopedEnv sdkHome_{"ANDROID_SDK_HOME", std::nullopt};
  std::string apk_ = home_.file("app.apk");
};

TEST_F(AuthTest, PromptStagesAndOutcomes) {
  struct Case {
    std::string policy, state;
    bool prompted;
  };
  const Case cases[] = {
      {"allow-after:0.5", "success", true},
      {"never", "actionable_failure", true},
      {"deny", "actionable_failure", true},
  };
  for (const auto& c : cases) {
    Emulator e({"--prompt", c.policy, "--adb-keys", home_.file("adb_keys." + c.policy)});
    ASSERT_TRUE(e.ok());
    auto started = support::Clock::now();
    auto r = install(e);
    EXPECT_EQ(r.outcome.state, c.state) << c.policy << ": " << r.outcome.message;
    ASSERT_GE(r.states.size(), 2u);
    EXPECT_EQ(r.states[1], state::awaitingAuthorization) << c.policy;
    if (c.state != "success") {
      EXPECT_EQ(
          r.outcome.message,
          "Authorization timed out. On the TV, tick “Always allow from this computer” and choose "
          "Allow, then try again. If no prompt appeared, or Deny was chosen, turn ADB debugging "
          "off and on again in the TV’s Developer options (or restart the TV), then try again.");
      EXPECT_GE(support::Clock::now() - started, quick().approval);
      EXPECT_LT(support::Clock::now() - started, quick().approval + 2s);
    }
  }
  // The key was made on first use, beside where adb keeps its own, for the owner alone.
  std::error_code ec;
  auto perms = std::filesystem::status(home_.file(".android/adbkey"), ec).permissions();
  EXPECT_FALSE(ec);
  EXPECT_EQ(perms & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(AuthTest, ShellWaitsOnlyBrieflyForTheUser) {
  Emulator e({"--prompt", "never"});
  ASSERT_TRUE(e.ok());
  BuiltInEngine engine(userKeySigner, quick());
  auto r = engine.shell(support::Context::background(), e.address(), "echo hi");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(),
            "approve the prompt on the Fire TV (tick “Always allow from this computer”, then "
            "Allow), then retry");
}

// A TV whose user pressed Allow without "Always allow" trusts the connection, not the key:
// like adb's server, the engine keeps that one connection for every later operation, so
// the person is asked once.
TEST_F(AuthTest, OneAllowServesEveryLaterOperation) {
  Emulator e({"--prompt", "allow-once-after:0.2"});
  ASSERT_TRUE(e.ok());
  BuiltInEngine engine(userKeySigner, quick());
  auto installOnce = [&] {
    InstallReport report{[](service::Step, std::string_view) {}, {}};
    return engine.install(support::Context::background(), e.address(), ApkSource{apk_}, report);
  };
  EXPECT_EQ(installOnce().state, state::success);
  EXPECT_EQ(engine.shell(support::Context::background(), e.address(), "echo one").output, "one\n");
  EXPECT_EQ(installOnce().state, state::success);
  EXPECT_EQ(engine.shell(support::Context::background(), e.address(), "echo two").output, "two\n");
  e.stop();
  auto log = e.eventLog();
  EXPECT_EQ(count(log, "\"prompt shown\""), 1u) << log;
  EXPECT_EQ(count(log, "\"event\": \"connection\""), 1u) << log;
}

// The shell's wait for the prompt is short; when it gives up, a retry waits on the prompt
// that is already on the TV instead of putting up a second one.
TEST_F(AuthTest, AShellRetryWaitsOnThePromptAlreadyUp) {
  Emulator e({"--prompt", "signal"});
  ASSERT_TRUE(e.ok());
  BuiltInEngine engine(userKeySigner, quick());
  auto first = engine.shell(support::Context::background(), e.address(), "echo hi");
  ASSERT_TRUE(first.error);
  EXPECT_EQ(first.error->kind(), support::ErrorKind::approvalNeeded);
  ::kill(e.pid(), SIGUSR1);  // the person answers the prompt now
  // The TV's acceptance is on its way, or already waiting, when the retry comes: both
  // must be taken on the connection that asked.
  std::this_thread::sleep_for(200ms);
  auto second = engine.shell(support::Context::background(), e.address(), "echo hi");
  EXPECT_EQ(second.output, "hi\n") << (second.error ? second.error->text() : "");
  e.stop();
  auto log = e.eventLog();
  EXPECT_EQ(count(log, "\"prompt shown\""), 1u) << log;
  EXPECT_EQ(count(log, "\"event\": \"connection\""), 1u) << log;
}

TEST_F(AuthTest, RealAdbWithTheSameKeyIsTrustedWithoutANewPrompt) {
  const std::string trust = home_.file("adb_keys");
  Emulator e({"--prompt", "allow-after:0.2", "--adb-keys", trust});
  ASSERT_TRUE(e.ok());
  auto first = install(e);
  ASSERT_EQ(first.outcome.state, state::success) << first.outcome.message;
  EXPECT_EQ(count(e.eventLog(), "\"prompt shown\""), 1u);

  // A private adb server on a port of its own, with the same HOME, stopped by its pid.
  const std::string port = std::to_string(20000 + ::getpid() % 20000);
  kestrova::testing::ScopedEnv serverPort("ANDROID_ADB_SERVER_PORT", port);
  pid_t server = -1;
  std::vector<std::string> args = {"adb", "nodaemon", "server"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  int spawned = ::posix_spawnp(&server, "adb", &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  ASSERT_EQ(spawned, 0);
  auto adb = [](std::vector<std::string> a) {
    std::string out;
    auto limit = support::withDeadline(support::Context::background(), 15s);
    (void)platform::runProcess(limit, "/usr/bin/adb", a, [&out](std::string_view p) { out += p; });
    return out;
  };
  struct Stop {
    pid_t pid;
    std::function<std::string(std::vector<std::string>)> adb;
    ~Stop() {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
      // A client that found no server on the port forks one of its own; it goes too.
      adb({"kill-server"});
    }
  } stop{server, adb};
  // A client run before the server listens would fork a server of its own.
  bool listening = false;
  for (int i = 0; i < 200 && !listening; ++i) {
    auto limit = support::withDeadline(support::Context::background(), 1s);
    listening =
        platform::dialTCP4(limit, {{127, 0, 0, 1}, static_cast<std::uint16_t>(std::stoi(port))})
            .has_value();
    if (!listening) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(listening) << "adb server on port " << port;
  std::string state;
  for (int i = 0; i < 50 && state != "device\n"; ++i) {
    adb({"connect", e.target()});
    state = adb({"-s", e.target(), "wait-for-device", "get-state"});
  }
  EXPECT_EQ(state, "device\n");
  EXPECT_EQ(count(e.eventLog(), "\"prompt shown\""), 1u) << e.eventLog();

  // And the other way round: a key adb made is the one the bridge signs with.
  std::filesystem::remove_all(home_.file(".android"));
  std::filesystem::create_directory(home_.file(".android"));
  adb({"keygen", home_.file(".android/adbkey")});
  ASSERT_TRUE(std::filesystem::exists(home_.file(".android/adbkey.pub")));
  Emulator trusting({"--prompt", "never", "--adb-keys", home_.file("adb_keys.adb")});
  std::ifstream pub(home_.file(".android/adbkey.pub"));
  std::string line((std::istreambuf_iterator<char>(pub)), {});
  std::ofstream(home_.file("adb_keys.adb")) << line;
  auto second = install(trusting);
  EXPECT_EQ(second.outcome.state, state::success) << second.outcome.message;
  EXPECT_EQ(count(trusting.eventLog(), "\"prompt shown\""), 0u);
}

}  // namespace
}  // namespace kestrova::adb::client
