// The built-in engine against the ADB device emulator that Debian's real adb proved:
// streamed and push installs, the package manager's answers, shell v1 and v2, old
// devices with checksums, small payloads and the emulator's faults.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "adb/client/engine.hpp"
#include "adb/client/services.hpp"
#include "adb/client/emulator_engine.hpp"
#include "fakes/emulator_harness.hpp"

namespace kestrova::adb::client {
namespace {

using namespace std::chrono_literals;
using testing::Emulator;
namespace state = service::state;

BuiltInTimings quick() { return testing::quickTimings(); }
std::string sha256(const std::string& path) { return testing::sha256File(path); }
using testing::unusedSigner;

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
    return install(e, engine);
  }
  Installed install(const Emulator& e, BuiltInEngine& engine) {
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
  RunResult shell(const Emulator& e, const std::string& command, BuiltInTimings t = quick()) {
    BuiltInEngine engine([] { return support::Result<Signer>(unusedSigner()); }, t);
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
      // A failure that names a package called Success is still a failure.
      {"Failure [INSTALL_FAILED_DUPLICATE_PERMISSION: Package com.acme.app attempting to "
       "redeclare permission com.acme.Success.C2D_MESSAGE already owned by com.acme.Success]\n",
       "actionable_failure",
       "Fire OS rejected the APK: Failure [INSTALL_FAILED_DUPLICATE_PERMISSION: Package "
       "com.acme.app attempting to redeclare permission com.acme.Success.C2D_MESSAGE already "
       "owned by com.acme.Success]"},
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

namespace kestrova::adb::client {
namespace {

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Devices that are not what the client speaks with get words of their own, without the
// advice to check the network.
TEST_F(EmulatorTest, DevicesOutsideWhatTheClientSpeaksSaySo) {
  struct Case {
    std::vector<std::string> options;
    std::string message;
    support::ErrorKind kind;
  };
  const Case cases[] = {
      {{"--tls"},
       "Could not connect: the Fire TV asks for Wireless debugging with pairing, which the "
       "Bridge does not speak. In the TV’s Developer options, switch on ADB debugging (network "
       "debugging on port 5555), or use Google’s Android Platform Tools.",
       support::ErrorKind::tvWantsPairing},
      {{"--allow-tiny-payload", "--max-payload", "1024", "--no-auth"},
       "Could not connect: the Fire TV accepts too little data per message.",
       support::ErrorKind::protocol},
  };
  for (const auto& c : cases) {
    Emulator e(c.options);
    ASSERT_TRUE(e.ok());
    auto r = install(e);
    EXPECT_EQ(r.outcome.message, c.message) << c.options[0];
    EXPECT_EQ(r.outcome.kind, c.kind) << c.options[0];
  }
}

// Every message of the device in pieces of 7 bytes, as a slow Wi-Fi link may deliver them:
// the main roads all still work.
TEST_F(EmulatorTest, MessagesInPiecesOverEveryRoad) {
  for (std::string features : {"shell_v2,cmd", "shell_v2"}) {
    Emulator e({"--no-auth", "--pieces", "7:0", "--features", features});
    ASSERT_TRUE(e.ok());
    BuiltInEngine engine([] { return support::Result<Signer>(unusedSigner()); }, quick());
    auto r = install(e, engine);
    EXPECT_EQ(r.outcome.state, state::success) << features << ": " << r.outcome.message;
    auto out = engine.shell(support::Context::background(), e.address(), "echo pieces");
    EXPECT_EQ(out.output, "pieces\n") << features;
    e.stop();
    EXPECT_NE(e.eventLog().find(digest_), std::string::npos) << features;
  }
}

// What the client tells the device of itself and of the files it sends, as adb does.
TEST_F(EmulatorTest, BannerAndPushAsAdbSendsThem) {
  Emulator e({"--no-auth", "--features", "shell_v2"});
  ASSERT_TRUE(e.ok());
  auto before = std::chrono::system_clock::now();
  auto r = install(e);
  EXPECT_EQ(r.outcome.state, state::success) << r.outcome.message;
  e.stop();
  auto log = e.eventLog();
  EXPECT_NE(log.find("\"banner_nul_terminated\": false"), std::string::npos) << log;
  EXPECT_EQ(log.find("protocol error"), std::string::npos) << log;
  // DONE carries the time the file was sent.
  auto at = log.find("\"mtime\": ");
  ASSERT_NE(at, std::string::npos) << log;
  long long mtime = std::atoll(log.c_str() + at + 9);
  long long now =
      std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  EXPECT_GE(mtime, now - 5);
  EXPECT_LE(mtime, now + 60);
}

// A device that cannot take the file says so at once (a full disk): the rest of the file
// is not sent for nothing, and its reason reaches the person.
TEST_F(EmulatorTest, AnEarlyRefusalOfAPushIsSeenAtOnce) {
  Emulator e({"--no-auth", "--features", "shell_v2", "--sync-fail-after-bytes",
              "8192:No space left on device"});
  ASSERT_TRUE(e.ok());
  auto r = install(e);
  EXPECT_EQ(r.outcome.message,
            "Installation failed: the Fire TV refused the file: No space left on device");
  e.stop();
  auto log = e.eventLog();
  EXPECT_EQ(log.find("\"install received\""), std::string::npos) << log;
  // What may be left of the copy is removed all the same.
  EXPECT_NE(log.find("\"rm -f " + std::string(kPushPath)), std::string::npos) << log;
  // The client stopped sending: the device never saw the end of the file.
  EXPECT_EQ(log.find("\"last\": \"DONE\""), std::string::npos) << log;
}

// A push cut off leaves its copy on the TV; the next connection to that TV removes it.
TEST_F(EmulatorTest, ACopyLeftByACutOffPushGoesAtTheNextConnection) {
  Emulator e({"--no-auth", "--features", "shell_v2", "--drop-after-install-bytes", "100000"});
  ASSERT_TRUE(e.ok());
  BuiltInEngine engine([] { return support::Result<Signer>(unusedSigner()); }, quick());
  auto cut = install(e, engine);
  EXPECT_EQ(cut.outcome.state, state::actionableFailure);
  auto again = engine.shell(support::Context::background(), e.address(), "echo hi");
  EXPECT_EQ(again.output, "hi\n");
  e.stop();
  auto log = e.eventLog();
  auto removed = log.find("\"rm -f " + std::string(kPushPath));
  auto echoed = log.find("\"echo hi\"");
  ASSERT_NE(removed, std::string::npos) << log;
  EXPECT_LT(removed, echoed) << "removed as soon as the connection stood";
}

// The shell stays within its bounds whatever the device sends.
TEST_F(EmulatorTest, TheShellIsBoundedInTimeAndMemory) {
  std::ofstream(dir_.file("bounds.json"))
      << R"({"flood": {"flood": 50000000}, "spew": {"stdout": ")" << std::string(1000, 'y')
      << R"(", "repeat": 10000000}})";
  Emulator e({"--no-auth", "--shell-script", dir_.file("bounds.json")});
  ASSERT_TRUE(e.ok());
  auto t = quick();
  t.shell = 1s;

  // Empty packets without end: the deadline holds (a decoder that costs the square of
  // its input would hold it up far beyond).
  auto started = support::Clock::now();
  auto flood = shell(e, "flood", t);
  EXPECT_LT(support::Clock::now() - started, t.shell + 1s);
  ASSERT_TRUE(flood.error);
  EXPECT_EQ(flood.error->text(), "command timed out or Bridge closed");

  // Output past the cap comes back as soon as the cap is reached, not when the command ends.
  started = support::Clock::now();
  auto spew = shell(e, "spew", t);
  EXPECT_LT(support::Clock::now() - started, t.shell);
  EXPECT_EQ(spew.output, std::string(16384, 'y') + "\n[Output truncated]");
  EXPECT_FALSE(spew.error);

  // A command that reads its input sees its end at once, as under the tool.
  started = support::Clock::now();
  auto cat = shell(e, "cat", t);
  EXPECT_LT(support::Clock::now() - started, t.shell);
  EXPECT_FALSE(cat.error) << (cat.error ? cat.error->text() : "");
  e.stop();
  EXPECT_EQ(countOf(e.eventLog(), "\"stdin ended\""), 1u) << e.eventLog();
}

}  // namespace
}  // namespace kestrova::adb::client
