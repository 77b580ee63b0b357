// The built-in engine against the ADB device emulator that Debian's real adb proved:
// streamed and push installs, the package manager's answers, shell v1 and v2, old
// devices with checksums, small payloads and the emulator's faults.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "adb/client/engine.hpp"
#include "adb/client/services.hpp"
#include "fakes/emulator_harness.hpp"

namespace kestrova::adb::client {
namespace {

using namespace std::chrono_literals;
using testing::Emulator;
namespace state = service::state;

Signer unusedSigner() {
  return Signer{
      [](std::string_view) { return support::Result<std::string>(std::string(256, 's')); },
      [] { return std::string("AAAA nobody@nowhere", 20); }};
}

BuiltInTimings quick() {
  BuiltInTimings t;
  t.connect = 2s;
  t.approval = 2s;
  t.shellApproval = 1s;
  t.install = 20s;
  t.shell = 5s;
  t.retryPause = 50ms;
  return t;
}

std::string sha256(const std::string& path) {
  std::string out;
  if (FILE* p = ::popen(("sha256sum '" + path + "'").c_str(), "r")) {
    char buf[128];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out.substr(0, 64);
}

class EmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apk_ = dir_.file("upload.apk");
    std::ofstream out(apk_, std::ios::binary);
    out << "PK\x03\x04";
    for (std::size_t i = 0; i < kApkSize - 4; ++i) out.put(char((i * 7919) >> 3));
    out.close();
    digest_ = sha256(apk_);
  }

  struct Installed {
    service::Outcome outcome;
    std::uint64_t lastDone = 0;
  };
  Installed install(const Emulator& e, BuiltInTimings t = quick()) {
    BuiltInEngine engine([] { return support::Result<Signer>(unusedSigner()); }, t);
    Installed r;
    InstallReport report{[](service::Step, std::string_view) {},
                         [&r](std::uint64_t done, std::uint64_t) { r.lastDone = done; }};
    r.outcome =
        engine.install(support::Context::background(), e.address(), ApkSource{apk_}, report);
    return r;
  }
  // The same file as if a download were still writing it: half of it is released at
  // first, the rest a moment later from another thread.
  Installed installGrowing(const Emulator& e) {
    BuiltInEngine engine([] { return support::Result<Signer>(unusedSigner()); }, quick());
    Installed r;
    InstallReport report{[](service::Step, std::string_view) {},
                         [&r](std::uint64_t done, std::uint64_t) { r.lastDone = done; }};
    support::Watermark released;
    released.start(kApkSize);
    released.raise(kApkSize / 2);
    std::thread writer([&] {
      std::this_thread::sleep_for(100ms);
      released.complete();
    });
    r.outcome = engine.install(support::Context::background(), e.address(),
                               ApkSource{apk_, &released}, report);
    writer.join();
    return r;
  }
  RunResult shell(const Emulator& e, const std::string& command) {
    BuiltInEngine engine([] { return support::Result<Signer>(unusedSigner()); }, quick());
    return engine.shell(support::Context::background(), e.address(), command);
  }

  static constexpr std::size_t kApkSize = 300 * 1024 + 17;
  kestrova::testing::TempDir dir_{"kestrova-emu-apk"};
  std::string apk_, digest_;
};

TEST_F(EmulatorTest, InstallsOverEveryKindOfDevice) {
  struct Case {
    std::string name;
    std::vector<std::string> options;
    bool pushed;
  };
  const Case cases[] = {
      {"streamed", {"--no-auth"}, false},
      {"push without cmd", {"--no-auth", "--features", "shell_v2"}, true},
      {"old protocol with checksums, small payload",
       {"--no-auth", "--version", "0x01000000", "--max-payload", "4096"},
       false},
      {"old push device", {"--no-auth", "--version", "0x01000000", "--features", ""}, true},
  };
  for (const auto& c : cases) {
    for (bool growing : {false, true}) {
      SCOPED_TRACE(growing ? "a file still being written" : "a whole file");
      Emulator e(c.options);
      ASSERT_TRUE(e.ok()) << c.name;
      auto r = growing ? installGrowing(e) : install(e);
      EXPECT_EQ(r.outcome.state, state::success) << c.name << ": " << r.outcome.message;
      EXPECT_EQ(r.lastDone, kApkSize) << c.name;
      e.stop();
      auto log = e.eventLog();
      EXPECT_NE(log.find("\"event\": \"install received\""), std::string::npos) << c.name << log;
      EXPECT_NE(log.find(digest_), std::string::npos) << c.name << log;
      EXPECT_EQ(log.find("protocol error"), std::string::npos) << c.name << log;
      // Only a push install leaves a copy on the device, and it is removed again.
      EXPECT_EQ(log.find("\"event\": \"file pushed\"") != std::string::npos, c.pushed) << c.name;
      if (c.pushed) {
        EXPECT_NE(log.find("\"event\": \"file removed\", \"path\": \"" + std::string(kPushPath)),
                  std::string::npos)
            << log;
      }
    }
  }
}

TEST_F(EmulatorTest, EveryPackageManagerAnswerHasItsMessage) {
  struct Case {
    std::string answer, state, message;
  };
  const Case cases[] = {
      {"Success\n", "success", "APK installed successfully."},
      {"Failure [INSTALL_FAILED_UPDATE_INCOMPATIBLE: Package com.example.app signatures do not "
       "match the previously installed version; ignoring!]\n",
       "actionable_failure",
       "The installed app has a different signature. Uninstall the old version on the Fire TV, "
       "then retry."},
      {"Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]\n", "actionable_failure",
       "The Fire TV does not have enough free storage."},
      {"Failure [INSTALL_FAILED_VERSION_DOWNGRADE]\n", "actionable_failure",
       "The APK is older than the installed version. Uninstall the current version or use a newer "
       "APK."},
      {"Failure [INSTALL_FAILED_OLDER_SDK: needs 30]\n", "actionable_failure",
       "Fire OS rejected the APK: Failure [INSTALL_FAILED_OLDER_SDK: needs 30]"},
      {"Failure [INSTALL_PARSE_FAILED_NOT_APK: Failed to parse]\n", "actionable_failure",
       "Installation failed: Failure [INSTALL_PARSE_FAILED_NOT_APK: Failed to parse]"},
      {"", "actionable_failure", "Installation failed: the package manager gave no answer"},
  };
  for (const auto& c : cases) {
    for (std::string features : {"shell_v2,cmd", "shell_v2"}) {
      Emulator e({"--no-auth", "--features", features, "--pm-answer", c.answer});
      ASSERT_TRUE(e.ok());
      auto r = install(e);
      EXPECT_EQ(r.outcome.state, c.state) << c.answer << features;
      EXPECT_EQ(r.outcome.message, c.message) << c.answer << features;
    }
  }
}

TEST_F(EmulatorTest, ShellOverV2AndV1) {
  struct Case {
    std::string features, command, output, error;
  };
  const Case cases[] = {
      {"shell_v2,cmd", "echo hi", "hi\n", ""},
      {"shell_v2,cmd", "exit 3", "", "ADB shell failed: exit status 3"},
      {"shell_v2,cmd", "nosuchcmd", "/system/bin/sh: nosuchcmd: not found\n",
       "ADB shell failed: exit status 127"},
      {"cmd", "echo hi", "hi\n", ""},
      // An old device has no exit status to give: like the tool, that is not a failure.
      {"cmd", "exit 3", "", ""},
  };
  for (const auto& c : cases) {
    Emulator e({"--no-auth", "--features", c.features});
    ASSERT_TRUE(e.ok());
    auto r = shell(e, c.command);
    EXPECT_EQ(r.output, c.output) << c.features << " " << c.command;
    EXPECT_EQ(r.error ? r.error->text() : "", c.error) << c.features << " " << c.command;
  }
}

TEST_F(EmulatorTest, ShellOutputIsCappedAtSixteenKiB) {
  std::ofstream(dir_.file("shell.json"))
      << R"({"spew": {"stdout": ")" << std::string(1000, 'y') << R"(", "repeat": 100}})";
  for (std::string features : {"shell_v2", "cmd"}) {
    Emulator e({"--no-auth", "--features", features, "--shell-script", dir_.file("shell.json")});
    ASSERT_TRUE(e.ok());
    auto r = shell(e, "spew");
    EXPECT_EQ(r.output, std::string(16384, 'y') + "\n[Output truncated]") << features;
    EXPECT_FALSE(r.error) << features;
  }
}

TEST_F(EmulatorTest, FaultsEndTheOperationWithAClearMessage) {
  struct Case {
    std::vector<std::string> options;
    std::string message;
  };
  const std::string advice =
      ". Check that both devices are on the same network and ADB debugging is enabled.";
  // A device that breaks the protocol is no network problem: no advice to check the network.
  const Case cases[] = {
      {{"--fault", "mute"}, "Could not connect: no answer from the Fire TV" + advice},
      {{"--fault", "bad-magic", "--fault-at", "handshake"},
       "Could not connect: bad message magic."},
      {{"--fault", "unknown-command", "--fault-at", "handshake"},
       "Could not connect: unknown command "},
      {{"--fault", "oversize", "--fault-at", "handshake"}, "Could not connect: message of "},
      {{"--fault", "bad-checksum", "--fault-at", "handshake", "--version", "0x01000000"},
       "Could not connect: bad message checksum."},
      {{"--fault", "stray-stream"},
       "Installation failed: the Fire TV used a stream that was never opened"},
      {{"--fault", "bad-magic"}, "Installation failed: bad message magic"},
      {{"--drop-after-install-bytes", "100000"},
       "Installation failed: the Fire TV closed the connection"},
  };
  for (const auto& c : cases) {
    auto options = c.options;
    options.push_back("--no-auth");
    Emulator e(options);
    ASSERT_TRUE(e.ok());
    auto t = quick();
    t.connect = 500ms;
    auto started = support::Clock::now();
    auto r = install(e, t);
    EXPECT_EQ(r.outcome.state, state::actionableFailure);
    EXPECT_TRUE(r.outcome.message.starts_with(c.message))
        << c.options[1] << ": " << r.outcome.message;
    EXPECT_LT(support::Clock::now() - started, 5s) << c.options[1];
  }
}

}  // namespace
}  // namespace kestrova::adb::client
