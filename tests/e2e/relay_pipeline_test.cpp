// kestrova-test-label: concurrency
// The relay-code install with both transfers at once, through the real binary and the
// built-in engine. The relay and the emulated TV each sit in a namespace of their own,
// joined to the bridge's by a link shaped to tens of megabits (relay to bridge, bridge to
// TV), so that a download and an install take seconds and the test can watch the TV get
// bytes while the relay is still sending them.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <optional>

#include "e2e/fixtures.hpp"
#include "e2e/harness.hpp"
#include "fakes/fake_relay_harness.hpp"

namespace kestrova::e2e {
namespace {

const std::string kCode = "123456";
// 30 MiB take four seconds from the relay, time enough to see both transfers under way at
// once. The TV's link is the faster one, so the install keeps catching up with the download
// and waits for the bytes it may send.
const std::string kRelayRate = "60mbit";
const std::string kTvRate = "120mbit";
constexpr std::size_t kMiB = 1 << 20;
// The relay's chunks are 20 MiB: this APK takes three, the last of one byte.
constexpr std::size_t kThreeChunks = 40 * kMiB + 1;
const std::string kInstalled =
    "{\"state\":\"success\",\"message\":\"APK installed successfully.\",\"operation\":"
    "\"relay_install\",\"step\":\"done\"}\n";

// The progress of a status record: done (sent to the TV), total, received (downloaded).
struct Progress {
  std::int64_t done = -1, total = -1, received = -1;
};

std::optional<Progress> progressOf(const std::string& body) {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec || !v.is_object() || !v.as_object().contains("progress")) return std::nullopt;
  const auto& p = v.as_object().at("progress").as_object();
  Progress out;
  out.done = p.at("done").to_number<std::int64_t>();
  out.total = p.at("total").to_number<std::int64_t>();
  if (p.contains("received")) out.received = p.at("received").to_number<std::int64_t>();
  return out;
}

bool isFinal(const std::string& body) {
  return std::regex_search(
      body, std::regex("\"state\":\"(success|indeterminate|actionable_failure|empty)\""));
}

// The bridge in its namespace, the relay and the TV behind their shaped links.
class PipelineWorld {
 public:
  explicit PipelineWorld(const std::string& relayRate = kRelayRate)
      : relayLink_(bridgeNs_, relayNs_, "10.77.7", ShapedLink::Slow::farToNear, relayRate) {}

  // rules come before the relay's entry for the APK, so they win over it.
  // entryRules shape the relay's answers for the APK's chunks (after its entry).
  ::testing::AssertionResult start(std::size_t size, const std::string& rules,
                                   std::vector<std::string> tvOptions,
                                   const std::string& entryRules = "") {
    size_ = size;
    if (!relayLink_.ok() || !tvLink_.ok()) return ::testing::AssertionFailure() << "no links";
    if (!certs_.ok()) return ::testing::AssertionFailure() << "no certificates";
    relay_.emplace(relayNs_, certs_,
                   rules + "apk " + kCode + " " + std::to_string(size) + " Demo\n" +
                       headDirective(box_.root) + entryRules,
                   box_.root, relayLink_.farAddress());
    if (relay_->port() <= 0) {
      return ::testing::AssertionFailure() << "relay: " << slurp(box_.root / "relay.out");
    }
    tvOptions.insert(tvOptions.begin(), {"--prompt", "allow-after:0"});
    tv_.emplace(tvNs_, box_.root, tvOptions);
    if (!tv_->listening()) {
      return ::testing::AssertionFailure() << "TV: " << slurp(box_.root / "tv.err");
    }
    bridge_.emplace(bridgeNs_, box_,
                    std::map<std::string, std::string>{
                        {"KESTROVA_RELAY_ORIGIN", "https://" + relayLink_.farAddress() + ":" +
                                                      std::to_string(relay_->port())},
                        {"SSL_CERT_FILE", certs_.caFile()}});
    if (!bridge_->waitReady()) return ::testing::AssertionFailure() << bridge_->log();
    auto r = bridge_->postJSON("/api/install/code", R"({"code":")" + kCode + R"(","host":")" +
                                                        tvLink_.farAddress() + R"(","port":""})");
    if (!r || r->status != 202) {
      return ::testing::AssertionFailure() << "install request: " << (r ? r->body : "no reply");
    }
    return ::testing::AssertionSuccess();
  }

  // Polls the status record until a pipelined progress passes `wanted` (true) or a final
  // state comes first (false). Every record on the way must hold the pipeline's figures.
  bool waitProgress(const std::function<bool(const Progress&)>& wanted) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = bridge_->get("/api/status");
      if (r && isFinal(r->body)) return false;
      if (auto p = r ? progressOf(r->body) : std::nullopt) {
        // Only bytes already downloaded go to the TV.
        if (p->total != static_cast<std::int64_t>(size_) || p->received < 0 ||
            p->done > p->received) {
          ADD_FAILURE() << "not the figures of a pipelined install of " << size_
                        << " bytes: " << r->body;
          return false;
        }
        if (wanted(*p)) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::size_t chunkRequests() const {
    std::istringstream lines(relay_->requests());
    std::size_t n = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("/download/" + kCode + "/chunk/") != std::string::npos) ++n;
    }
    return n;
  }

  bool workspaceGone() const {
    return waitUntil([&] { return box_.workspaces().empty(); }, kPatience);
  }

  // Every status record until a final one, or the time limit; the last one is final.
  std::vector<std::string> statusesUntilFinal(std::chrono::seconds limit) {
    std::vector<std::string> seen;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto r = bridge_->get("/api/status")) {
        seen.push_back(r->body);
        if (isFinal(r->body)) break;
      }
      std::this_thread::sleep_for(20ms);
    }
    return seen;
  }

  Bridge& bridge() { return *bridge_; }
  EmulatedTv& tv() { return *tv_; }
  const Sandbox& box() const { return box_; }

 private:
  Netns bridgeNs_, relayNs_, tvNs_;
  ShapedLink relayLink_;
  ShapedLink tvLink_{bridgeNs_, tvNs_, "10.77.8", ShapedLink::Slow::nearToFar, kTvRate};
  Sandbox box_;
  testing::TestCertificates certs_{{"IP:10.77.7.2"}};
  std::optional<RelayInNamespace> relay_;
  std::optional<EmulatedTv> tv_;
  std::optional<Bridge> bridge_;
  std::size_t size_ = 0;
};

bool sending(const Progress& p) { return p.done > 0; }

TEST(PipelinedRelayInstall, TheTvGetsBytesWhileTheDownloadRunsAndTheExactApkInTheEnd) {
  const std::size_t size = 30 * kMiB + 12345;
  PipelineWorld w;
  ASSERT_TRUE(w.start(size, "", {}));
  EXPECT_TRUE(w.waitProgress([](const Progress& p) { return p.done > 0 && p.received < p.total; }))
      << "no status showed bytes sent to the TV before the download ended";
  EXPECT_EQ(waitForFinal(w.bridge(), 120s), kInstalled);
  auto received = w.tv().events("install received");
  ASSERT_EQ(received.size(), 1u) << w.tv().log();
  EXPECT_EQ(received[0].at("size").as_int64(), static_cast<std::int64_t>(size));
  EXPECT_EQ(std::string(received[0].at("sha256").as_string()),
            sha256Of(testing::generatedAPK(size, appHead()), w.box().root / "apk"));
  EXPECT_TRUE(w.workspaceGone()) << "workspace left behind";
}

// A failure on either side ends both transfers, with the message of the side that failed.
TEST(PipelinedRelayInstall, AFailureOnEitherSideEndsBoth) {
  struct Case {
    std::string name;
    bool chunkFails;
    std::vector<std::string> tvOptions;
    std::string final, tvEvent;
  };
  const Case cases[] = {
      // Chunk 1 is refused once the TV has bytes of chunk 0: the TV gets a short stream,
      // and chunk 2 is never asked for. (A refusal that may pass, such as a 5xx, would be
      // asked again first.)
      {"a relay chunk is refused",
       true,
       {},
       "{\"state\":\"actionable_failure\",\"message\":\"Relay download failed: relay returned "
       "HTTP 410: code expired\",\"operation\":\"relay_install\",\"step\":\"done\","
       "\"kind\":\"relay_refused\",\"detail\":\"410\"}\n",
       "install incomplete"},
      // The TV's refusals come within the first chunk: the rest is never asked for.
      {"the TV refuses early",
       false,
       {"--pm-answer-after-bytes", std::to_string(kMiB), "--pm-answer",
        "Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]\n"},
       "{\"state\":\"actionable_failure\",\"message\":\"The Fire TV does not have enough free "
       "storage.\",\"operation\":\"relay_install\",\"step\":\"done\",\"kind\":\"install_refused\","
       "\"detail\":\"INSTALL_FAILED_INSUFFICIENT_STORAGE\"}\n",
       "install stopped reading"},
      {"the TV drops the connection",
       false,
       {"--drop-after-install-bytes", std::to_string(kMiB)},
       "{\"state\":\"actionable_failure\",\"message\":\"Installation failed: the Fire TV closed "
       "the "
       "connection\",\"operation\":\"relay_install\",\"step\":\"done\",\"kind\":\"tv_dropped\"}\n",
       "fault"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineWorld w;
    fs::path go = w.box().root / "chunk-1-may-fail";
    std::string rules = c.chunkFails ? "on /download/" + kCode + "/chunk/1\nwait-for " +
                                           go.string() + "\nstatus 410\nbody code expired\n"
                                     : "";
    auto started = w.start(kThreeChunks, rules, c.tvOptions);
    if (!started) {
      ADD_FAILURE() << started.message();
      continue;
    }
    if (c.chunkFails) {
      if (!w.waitProgress(sending)) {
        ADD_FAILURE() << "the TV got no bytes";
        continue;
      }
      std::ofstream touch(go);
    }
    EXPECT_EQ(waitForFinal(w.bridge(), 120s), c.final);
    EXPECT_TRUE(w.tv().waitEvent(c.tvEvent)) << w.tv().log();
    EXPECT_TRUE(w.tv().events("install received").empty()) << w.tv().log();
    EXPECT_LT(w.chunkRequests(), 3u) << "the download went on";
    EXPECT_TRUE(w.workspaceGone()) << "workspace left behind";
  }
}

TEST(PipelinedRelayInstall, ShutdownMidwayEndsBothAndLeavesNothing) {
  PipelineWorld w;
  ASSERT_TRUE(w.start(kThreeChunks, "", {}));
  ASSERT_TRUE(w.waitProgress(sending)) << "the TV got no bytes";
  w.bridge().signal(SIGTERM);
  EXPECT_EQ(w.bridge().waitExit(kPatience), 0) << w.bridge().log();
  EXPECT_TRUE(w.box().workspaces().empty()) << "workspace left behind";
  EXPECT_TRUE(w.tv().waitEvent("install incomplete")) << w.tv().log();
  EXPECT_TRUE(w.tv().events("install received").empty()) << w.tv().log();
}

// Half a megabit: far below what a whole-chunk time limit of two minutes allowed for
// 20 MiB, and the link drops once in the middle of the chunk. The download waits, asks
// again and the TV gets the exact APK.
TEST(PipelinedRelayInstall, ASlowLinkThatDropsOnceStillInstalls) {
  constexpr std::size_t size = 256 * 1024;
  PipelineWorld w("500kbit");
  ASSERT_TRUE(w.start(size, "", {}, "cut 100000 once\n"));
  auto statuses = w.statusesUntilFinal(120s);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(withoutFacts(statuses.back()), kInstalled);
  bool retrying = false;
  for (const auto& s : statuses) {
    retrying =
        retrying || s.find("Retrying chunk 1 of 1 from the Kestrova relay") != std::string::npos;
  }
  EXPECT_TRUE(retrying) << "no status record said the chunk was fetched again";
  EXPECT_EQ(w.chunkRequests(), 2u);
  auto received = w.tv().events("install received");
  ASSERT_EQ(received.size(), 1u) << w.tv().log();
  EXPECT_EQ(std::string(received[0].at("sha256").as_string()),
            sha256Of(testing::generatedAPK(size, appHead()), w.box().root / "apk"));
  EXPECT_TRUE(w.workspaceGone()) << "workspace left behind";
}

}  // namespace
}  // namespace kestrova::e2e
