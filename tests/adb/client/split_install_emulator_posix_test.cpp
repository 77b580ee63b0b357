// A split app through the built-in engine, against the device emulator that Debian's adb
// install-multiple proved: one package manager session, streamed with cmd or pushed and
// written with pm; any failure or cancellation abandons it; expansion files follow.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstdio>
#include <sstream>

#include "adb/client/emulator_engine.hpp"
#include "adb/client/engine.hpp"
#include "adb/client/services.hpp"
#include "fakes/emulator_harness.hpp"

namespace kestrova::adb::client {
namespace {

using namespace std::chrono_literals;
using testing::Emulator;
namespace state = service::state;

using testing::quickTimings;
using testing::unusedSigner;

// Hashes the bytes through sha256File on a temporary file, so the digest has the same form as the
// digests in the emulator's log.
std::string sha256Of(const std::string& bytes) {
  kestrova::testing::TempDir dir("kestrova-split-sha");
  std::string path = dir.file("bytes");
  std::ofstream(path, std::ios::binary) << bytes;
  return testing::sha256File(path);
}

// Each seed gives a different multiplier, so the four payloads differ. For example, with seed 1
// and i = 1, 7921 shifted right by 3 is 990, and the char keeps 990 mod 256, which is 222.
std::string bytesFor(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = char((i * (seed * 2 + 7919)) >> 3);
  return s;
}

// Captures bytes by reference, so the string must outlive every call. Each call returns a new
// reader that starts at the first byte.
OpenBytes opener(const std::string& bytes) {
  return [&bytes]() -> support::Result<std::unique_ptr<support::Reader>> {
    return std::make_unique<support::StringReader>(bytes);
  };
}

// Every line of the log must parse as a JSON object. The matching events are returned in log
// order.
std::vector<boost::json::object> events(const Emulator& e, std::string_view name) {
  std::vector<boost::json::object> found;
  std::istringstream in(e.eventLog());
  for (std::string line; std::getline(in, line);) {
    auto v = boost::json::parse(line).as_object();
    if (v.at("event").as_string() == name) found.push_back(v);
  }
  return found;
}

std::vector<std::string> names(const boost::json::object& event) {
  std::vector<std::string> out;
  for (const auto& n : event.at("names").as_array()) out.emplace_back(n.as_string());
  return out;
}

class SplitInstallTest : public ::testing::Test {
 protected:
  // Three pieces are given, each with its name, size and opener. With withObb, one expansion file
  // goes to the path kObb.
  SplitApp app(bool withObb) {
    SplitApp a;
    a.pieces = {{"base", base_.size(), opener(base_)},
                {"config.xhdpi", density_.size(), opener(density_)},
                {"config.armeabi_v7a", abi_.size(), opener(abi_)}};
    if (withObb) a.files = {{std::string(kObb), obb_.size(), opener(obb_)}};
    return a;
  }
  // Keeps only the last progress report and the stage messages.
  struct Installed {
    service::Outcome outcome;
    std::uint64_t lastDone = 0, lastTotal = 0;
    std::vector<std::string> stages;
  };
  Installed install(const Emulator& e, const SplitApp& a,
                    const support::Context& ctx = support::Context::background()) {
    BuiltInEngine engine([] { return support::Result<Signer>(unusedSigner()); }, quickTimings());
    Installed r;
    InstallReport report{
        [&r](service::Step, std::string_view message) { r.stages.emplace_back(message); },
        [&r](std::uint64_t done, std::uint64_t total) {
          r.lastDone = done;
          r.lastTotal = total;
        }};
    // Uses a new engine and the emulator's address for each install, so no state is carried
    // between cases.
    r.outcome = engine.installSplits(ctx, e.address(), a, report);
    return r;
  }

  static constexpr std::string_view kObb =
      "/sdcard/Android/obb/com.example.game/main.7.com.example.game.obb";
  // Sizes of 204803, 71691, 92165 and 153601 bytes. None of them is a whole number of KiB.
  std::string base_ = bytesFor(200 * 1024 + 3, 1);
  std::string density_ = bytesFor(70 * 1024 + 11, 2);
  std::string abi_ = bytesFor(90 * 1024 + 5, 3);
  std::string obb_ = bytesFor(150 * 1024 + 1, 4);
};

TEST_F(SplitInstallTest, EveryPieceGoesIntoOneCommittedSessionThenTheFilesFollow) {
  struct Case {
    std::string name;
    std::vector<std::string> options;
    bool pushed;  // without cmd the pieces go through /data/local/tmp
  };
  const Case cases[] = {
      {"cmd package sessions", {"--no-auth"}, false},
      {"pm sessions from pushed pieces", {"--no-auth", "--features", "shell_v2"}, true},
      {"old device, small payload, checksums",
       {"--no-auth", "--version", "0x01000000", "--features", "", "--max-payload", "4096"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts its own emulator with that case's options.
    Emulator e(c.options);
    ASSERT_TRUE(e.ok());
    auto r = install(e, app(true));
    EXPECT_EQ(r.outcome.state, state::success) << r.outcome.message;
    // The last progress report is the expansion file's own size, so the files' copy has its own
    // total.
    EXPECT_EQ(r.lastDone, obb_.size()) << "the files' copy counts its own bytes last";
    // The events are read only after the emulator has stopped.
    e.stop();

    auto created = events(e, "session created");
    ASSERT_EQ(created.size(), 1u) << e.eventLog();
    // The session is created for the pieces' sum: 204803 plus 71691 plus 92165, which is 368659
    // bytes. The expansion file is not part of it.
    EXPECT_EQ(created[0].at("total").as_int64(),
              std::int64_t(base_.size() + density_.size() + abi_.size()));
    auto writes = events(e, "session write");
    ASSERT_EQ(writes.size(), 3u) << e.eventLog();
    const std::pair<std::string, const std::string*> expected[] = {
        {"base", &base_}, {"config.xhdpi", &density_}, {"config.armeabi_v7a", &abi_}};
    // The writes must come in the order the pieces were listed, each with its own digest.
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(writes[i].at("name").as_string(), expected[i].first);
      EXPECT_EQ(writes[i].at("sha256").as_string(), sha256Of(*expected[i].second));
    }
    auto committed = events(e, "session committed");
    ASSERT_EQ(committed.size(), 1u) << e.eventLog();
    EXPECT_EQ(names(committed[0]),
              (std::vector<std::string>{"base", "config.xhdpi", "config.armeabi_v7a"}));
    EXPECT_TRUE(committed[0].at("success").as_bool());
    EXPECT_TRUE(events(e, "session abandoned").empty());

    auto pushed = events(e, "file pushed");
    std::size_t pieces = 0;
    bool obb = false;
    for (const auto& p : pushed) {
      std::string path(p.at("path").as_string());
      // Only pieces pushed under kPiecePushPrefix are counted. These appear only in the pm cases.
      if (path.starts_with(kPiecePushPrefix)) ++pieces;
      if (path == kObb) obb = p.at("sha256").as_string() == sha256Of(obb_);
    }
    EXPECT_EQ(pieces, c.pushed ? 3u : 0u) << e.eventLog();
    EXPECT_TRUE(obb) << "the expansion file did not arrive whole: " << e.eventLog();
    // Nothing is left on the TV but the app and its expansion file.
    auto state = events(e, "device state");
    ASSERT_FALSE(state.empty());
    EXPECT_TRUE(state.back().at("open_sessions").as_array().empty()) << e.eventLog();
    for (const auto& f : state.back().at("files").as_array()) {
      // A file entry may be an object with a path or a bare path string.
      std::string path(f.is_object() ? f.as_object().at("path").as_string() : f.as_string());
      EXPECT_FALSE(path.starts_with(kPiecePushPrefix)) << path;
    }
  }
}

// A piece the package manager cannot take, the context's end, an early end of a piece's
// bytes and a dropped link each abandon the session: nothing is installed and nothing
// stays open.
TEST_F(SplitInstallTest, AnyFailureAbandonsTheSession) {
  struct Case {
    std::string name;
    std::vector<std::string> options;
    bool cancel;      // the operation is cancelled while the second piece is read
    bool shortPiece;  // the second piece ends before its size
    support::ErrorKind kind;
  };
  const Case cases[] = {
      {"a write the TV refuses (cmd)",
       {"--no-auth", "--fail-session-write", "config.xhdpi"},
       false,
       false,
       support::ErrorKind::installRefused},
      {"a write the TV refuses (pm)",
       {"--no-auth", "--features", "shell_v2", "--fail-session-write", "config.xhdpi"},
       false,
       false,
       support::ErrorKind::installRefused},
      {"cancelled half way (cmd)", {"--no-auth"}, true, false, support::ErrorKind::canceled},
      {"cancelled half way (pm)",
       {"--no-auth", "--features", "shell_v2"},
       true,
       false,
       support::ErrorKind::canceled},
      {"a piece shorter than said", {"--no-auth"}, false, true, support::ErrorKind::system},
      // The session outlives the connection: a new one abandons it.
      {"the link drops mid-piece",
       {"--no-auth", "--drop-after-install-bytes", "50000"},
       false,
       false,
       support::ErrorKind::tvDropped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Emulator e(c.options);
    ASSERT_TRUE(e.ok());
    // Each case gets its own cancellable context. Only the cancel case cancels it.
    auto cancel = support::withCancel(support::Context::background());
    auto a = app(false);
    std::string cut = density_.substr(0, density_.size() / 2);
    if (c.cancel) {
      // Cancels while the second piece is opened but still returns its full reader, so the
      // cancellation is seen mid-install and not as a failed open.
      a.pieces[1].open = [&]() -> support::Result<std::unique_ptr<support::Reader>> {
        cancel.cancel();
        return std::make_unique<support::StringReader>(density_);
      };
    }
    // The size stays 71691 bytes, but the reader gives only 35845 of them.
    if (c.shortPiece) a.pieces[1].open = opener(cut);
    auto r = install(e, a, cancel.ctx());
    EXPECT_EQ(r.outcome.state, state::actionableFailure) << r.outcome.message;
    EXPECT_EQ(r.outcome.kind, c.kind) << r.outcome.message;
    e.stop();
    EXPECT_TRUE(events(e, "session committed").empty()) << e.eventLog();
    EXPECT_TRUE(events(e, "package installed").empty()) << e.eventLog();
    // Exactly one abandon, whatever the failure.
    EXPECT_EQ(events(e, "session abandoned").size(), 1u) << e.eventLog();
    auto state = events(e, "device state");
    ASSERT_FALSE(state.empty());
    EXPECT_TRUE(state.back().at("open_sessions").as_array().empty()) << e.eventLog();
  }
}

// The package manager's refusal at commit reads as a single APK's would.
TEST_F(SplitInstallTest, ACommitRefusalHasTheSingleInstallsMessage) {
  // The failure text is the package manager's answer at commit, so the pieces are all sent first.
  Emulator e({"--no-auth", "--pm-answer",
              "Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE: Failed to allocate]\n"});
  ASSERT_TRUE(e.ok());
  auto r = install(e, app(true));
  EXPECT_EQ(r.outcome.state, state::actionableFailure);
  // The message reuses the single install's wording for storage.
  EXPECT_NE(r.outcome.message.find("storage"), std::string::npos) << r.outcome.message;
  e.stop();
  // No expansion file goes to a TV whose install failed.
  for (const auto& p : events(e, "file pushed")) EXPECT_NE(p.at("path").as_string(), kObb);
}

// An expansion file that cannot be copied: the app is there, and the person is told its
// data is not.
TEST_F(SplitInstallTest, AFailedExpansionFileSaysTheAppIsInstalledButItsDataIsNot) {
  // The file copy fails after 1000 bytes, once the app has been committed.
  Emulator e({"--no-auth", "--sync-fail-after-bytes", "1000:No space left on device"});
  ASSERT_TRUE(e.ok());
  auto r = install(e, app(true));
  EXPECT_EQ(r.outcome.state, state::actionableFailure);
  EXPECT_EQ(r.outcome.kind, support::ErrorKind::filesNotCopied) << r.outcome.message;
  EXPECT_NE(r.outcome.message.find("No space left on device"), std::string::npos)
      << r.outcome.message;
  e.stop();
  // The session was committed once, so the app is installed even though its expansion file is not.
  EXPECT_EQ(events(e, "session committed").size(), 1u) << e.eventLog();
}

}  // namespace
}  // namespace kestrova::adb::client
