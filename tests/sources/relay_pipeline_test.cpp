// kestrova-test-label: concurrency
// The relay download and the install running at once, with a scripted relay and a stand-in
// for the engine that reads the growing file as far as it is released.

#include "sources/relay_pipeline.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <fstream>
#include <future>
#include <mutex>

#include "fakes/fake_engine.hpp"
#include "fakes/fake_https.hpp"
#include "helpers/temp_dir.hpp"
#include "platform/files.hpp"

namespace kestrova::sources {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttps;
using testing::FakeReply;
namespace state = service::state;

constexpr std::uint64_t kSize = kChunkSize + 70'000;  // two chunks

std::string pathOf(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  return u ? std::string(u->encoded_path()) : url;
}

// A relay that knows code 123456 with kSize bytes; `chunk` may change a chunk's reply.
FakeReply relayReply(const std::string& url,
                     const std::function<void(int, FakeReply&)>& chunk = {}) {
  FakeReply r;
  std::string path = pathOf(url);
  if (path == "/info/123456") {
    r.body = R"({"appName":"Demo","sizeBytes":)" + std::to_string(kSize) + "}";
    return r;
  }
  int n = path == "/download/123456/chunk/0" ? 0 : 1;
  std::uint64_t from = std::uint64_t(n) * kChunkSize;
  r.generated = std::min<std::uint64_t>(kChunkSize, kSize - from);
  r.generatedFrom = from;
  if (chunk) chunk(n, r);
  return r;
}

// What the stand-in install saw of the file.
struct Seen {
  std::uint64_t highest = 0;        // the highest mark it was given
  bool contentMatched = true;       // every released byte was in the file, right
  std::optional<std::string> stop;  // why its wait ended early
  std::promise<void> allButLast;    // set once it has every byte but the last one
};

class RelayPipeline : public ::testing::Test {
 protected:
  void useRelay(FakeHttps::Script script, RelayPatience patience = {}) {
    https_ = std::make_shared<FakeHttps>(std::move(script));
    relay_ = *newRelayClient("https://relay.example.com",
                             relayClient::httpsClient{https_, kRelayRequestLimit, patience});
    apk_ = dir_.file("relay.apk");
    std::ofstream(apk_, std::ios::binary).flush();
  }

  // Runs the pipeline on a thread of its own, so that a side that is never ended fails the
  // test instead of hanging it.
  std::optional<service::Outcome> run(testing::FakeEngine::InstallScript install) {
    testing::FakeEngine engine;
    engine.growing = true;
    engine.onInstall = std::move(install);
    auto done = std::async(std::launch::async, [&] {
      return downloadWhileInstalling(bridge_, bridge_.ctx(), *relay_, "123456",
                                     adb::Target{{10, 0, 0, 2}, 5555}, apk_, engine);
    });
    if (done.wait_for(20s) != std::future_status::ready) {
      bridge_.cancelOperations();  // lets the thread end, so the test can report
      done.wait();
      return std::nullopt;
    }
    return done.get();
  }

  // A TV that takes everything released until the file is whole, checking each piece.
  testing::FakeEngine::InstallScript reader(Seen& seen) {
    return [&seen](const support::Context& ctx, const adb::Target&, const adb::ApkSource& apk,
                   const adb::InstallReport& report) {
      const support::Watermark& released = *apk.released;
      report.stage(service::Step::transferring, "Installing");
      std::ifstream in(apk.path, std::ios::binary);
      std::string bytes;
      for (std::uint64_t have = 0;;) {
        auto mark = released.waitFor(ctx, have + 1);
        if (!mark) {
          seen.stop = mark.error().text();
          return service::Outcome::failure("stopped", support::ErrorKind::canceled);
        }
        seen.highest = std::max(seen.highest, mark->level);
        bytes.resize(mark->level - have);
        in.clear();
        in.seekg(std::streamoff(have));
        in.read(bytes.data(), std::streamsize(bytes.size()));
        for (std::uint64_t i = 0; i < bytes.size(); ++i) {
          if (bytes[i] != testing::fakeGeneratedByte(have + i)) seen.contentMatched = false;
        }
        have = mark->level;
        if (have + 1 == mark->total) seen.allButLast.set_value();
        report.transfer(have, mark->total);
        if (have == mark->total) break;
      }
      return service::Outcome::success("APK installed successfully.");
    };
  }

  kestrova::testing::TempDir dir_{"kestrova-pipeline"};
  std::string apk_;
  std::shared_ptr<FakeHttps> https_;
  std::shared_ptr<const relayClient> relay_;
  service::app bridge_{"", "csrf", nullptr, std::string(service::engine::builtIn)};
  std::optional<service::status> duringWait_;
};

TEST_F(RelayPipeline, BothSucceedAndTheTvGetsEveryByteAsWritten) {
  useRelay([](const std::string& url) { return relayReply(url); });
  Seen seen;
  auto outcome = run(reader(seen));
  ASSERT_TRUE(outcome) << "the pipeline did not end";
  EXPECT_EQ(outcome->state, state::success);
  EXPECT_EQ(seen.highest, kSize);
  EXPECT_TRUE(seen.contentMatched);
  EXPECT_FALSE(seen.stop);
}

TEST_F(RelayPipeline, TheLastByteWaitsForTheDownloadsLastCheck) {
  // The last chunk breaks off after its announced bytes are all in the file, and only once
  // the TV has taken everything released: it must not have the whole APK by then.
  Seen seen;
  auto readerHasAllButLast = seen.allButLast.get_future();
  useRelay([&](const std::string& url) {
    return relayReply(url, [&](int n, FakeReply& r) {
      if (n != 1) return;
      r.afterBody = [&] { (void)readerHasAllButLast.wait_for(10s); };
      r.failAfterBody = "connection reset by peer";
    });
  });
  auto outcome = run(reader(seen));
  ASSERT_TRUE(outcome) << "the pipeline did not end";
  EXPECT_EQ(outcome->state, state::actionableFailure);
  EXPECT_EQ(outcome->message, "Relay download failed: connection reset by peer");
  EXPECT_EQ(seen.highest, kSize - 1) << "all but the last byte, never the last";
  EXPECT_TRUE(seen.contentMatched);
  EXPECT_EQ(seen.stop, std::string(support::Watermark::kWriterFailed));
}

// A chunk cut part way is fetched again over the bytes the TV may have taken already: the
// TV gets the APK exactly, its mark never goes back, and while the download waits the
// card says so after the TV's own stage, figures and all.
TEST_F(RelayPipeline, AChunkFetchedAgainKeepsTheTvsBytesAndItsStage) {
  std::mutex mu;
  int secondChunkAttempts = 0;
  std::optional<service::status> atSecondAttempt;
  useRelay(
      [&](const std::string& url) {
        return relayReply(url, [&](int n, FakeReply& r) {
          if (n != 1) return;
          std::lock_guard lock(mu);
          if (secondChunkAttempts++ == 0) {
            r.declaredLength = *r.generated;
            r.generated = 30'000;
            r.failAfterBody = "transfer closed with 40000 bytes remaining to read";
            r.failKind = support::ErrorKind::connectionLost;
          } else {
            atSecondAttempt = bridge_.currentStatus();
          }
        });
      },
      [&] {
        RelayPatience p;
        p.pause = [&](const support::Context&, support::Clock::duration) {
          std::lock_guard lock(mu);
          duringWait_ = bridge_.currentStatus();
          return true;
        };
        return p;
      }());
  Seen seen;
  auto outcome = run(reader(seen));
  ASSERT_TRUE(outcome) << "the pipeline did not end";
  EXPECT_EQ(outcome->state, state::success) << outcome->message;
  EXPECT_EQ(secondChunkAttempts, 2);
  EXPECT_EQ(seen.highest, kSize);
  EXPECT_TRUE(seen.contentMatched) << "the TV got bytes the download did not end with";

  ASSERT_TRUE(duringWait_);
  EXPECT_EQ(duringWait_->Message, "Installing Retrying chunk 2 of 2 from the Kestrova relay…");
  EXPECT_EQ(duringWait_->CurrentStep, service::Step::transferring) << "the TV's step stays";
  ASSERT_TRUE(duringWait_->Progress) << "the wait must not hide the figures";
  EXPECT_EQ(duringWait_->Progress->received, kChunkSize + 30'000);
  ASSERT_TRUE(atSecondAttempt);
  EXPECT_EQ(atSecondAttempt->Message, "Installing");
  ASSERT_TRUE(atSecondAttempt->Progress);
  EXPECT_EQ(atSecondAttempt->Progress->received, kChunkSize) << "the download counts again";
}

TEST_F(RelayPipeline, AFileThatIsNotAnApkNeverReachesTheTv) {
  useRelay([](const std::string& url) {
    return relayReply(url, [](int, FakeReply& r) { r.fill = 'x'; });
  });
  Seen seen;
  auto outcome = run(reader(seen));
  ASSERT_TRUE(outcome) << "the pipeline did not end";
  EXPECT_EQ(outcome->message, "Relay download failed: download is not a valid APK/ZIP file");
  EXPECT_EQ(seen.highest, 0u);
}

TEST_F(RelayPipeline, ADownloadThatFailsEndsTheInstallAndNamesItself) {
  useRelay([](const std::string& url) {
    FakeReply r;
    r.status = 404;
    r.body = "no such code";
    return r;
  });
  // A TV whose prompt is never answered: only the download's failure can end the install.
  bool cancelled = false;
  auto outcome = run([&](const support::Context& ctx, const adb::Target&, const adb::ApkSource&,
                         const adb::InstallReport&) {
    ctx.wait();
    cancelled = true;
    return service::Outcome::failure("Operation cancelled.", support::ErrorKind::canceled);
  });
  ASSERT_TRUE(outcome) << "the install was not ended";
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(outcome->message, "Relay download failed: relay returned HTTP 404: no such code");
  EXPECT_EQ(outcome->kind, support::ErrorKind::relayRefused);
  EXPECT_EQ(outcome->detail, "404");
}

TEST_F(RelayPipeline, AnInstallThatFailsEndsTheDownloadAndKeepsItsMessage) {
  // The second chunk never comes by itself: only the install's failure can end the download.
  useRelay([](const std::string& url) {
    return relayReply(url, [](int n, FakeReply& r) { r.hang = n == 1; });
  });
  auto outcome = run([](const support::Context& ctx, const adb::Target&, const adb::ApkSource& apk,
                        const adb::InstallReport&) {
    (void)apk.released->waitFor(ctx, 1);
    return service::Outcome::failure("Installation failed: not enough storage.",
                                     support::ErrorKind::installRefused);
  });
  ASSERT_TRUE(outcome) << "the download was not ended";
  EXPECT_EQ(outcome->message, "Installation failed: not enough storage.");
  EXPECT_EQ(https_->sent().size(), 3u) << "metadata and two chunk requests, nothing more";
}

TEST_F(RelayPipeline, EveryStageShowsBothFigures) {
  useRelay([](const std::string& url) { return relayReply(url); });
  std::vector<service::status> shown;
  auto outcome = run([&](const support::Context& ctx, const adb::Target&, const adb::ApkSource& apk,
                         const adb::InstallReport& report) {
    auto whole = apk.released->waitFor(ctx, UINT64_MAX);
    if (!whole) return service::Outcome::failure("stopped", support::ErrorKind::canceled);
    report.stage(service::Step::awaitingApproval, "Approve");
    shown.push_back(bridge_.currentStatus());
    report.transfer(1000, kSize);
    shown.push_back(bridge_.currentStatus());
    return service::Outcome::success("done");
  });
  ASSERT_TRUE(outcome);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].State, state::awaitingAuthorization);
  ASSERT_TRUE(shown[0].Progress) << "a stage must not hide the figures";
  EXPECT_EQ(shown[0].Progress->received, kSize);
  EXPECT_EQ(shown[0].Progress->done, 0u);
  EXPECT_EQ(shown[0].Progress->total, kSize);
  ASSERT_TRUE(shown[1].Progress);
  EXPECT_EQ(shown[1].Progress->done, 1000u);
  EXPECT_EQ(shown[1].Progress->received, kSize);
}

}  // namespace
}  // namespace kestrova::sources
