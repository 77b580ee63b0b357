// kestrova-test-label: concurrency
#include "sources/relay_install.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>
#include <filesystem>
#include <fstream>
#include <future>

#include "fakes/fake_engine.hpp"
#include "fakes/fake_https.hpp"
#include "fakes/fake_relay_harness.hpp"
#include "platform/files.hpp"
#include "sources/relay.hpp"
#include "support/json.hpp"

namespace kestrova::sources {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttps;
using testing::FakeReply;

constexpr char kReady[] = "Ready to connect.";
constexpr char kValid[] = R"({"code":"123456","host":"192.168.1.50","port":"5555"})";

support::Result<adb::Target> fakeValidateTarget(std::string_view host, std::string_view port) {
  if (host != "192.168.1.50") {
    return support::fail("enter a valid IPv4 address", support::ErrorKind::invalidAddress);
  }
  if (port != "5555") return support::fail("enter a valid port", support::ErrorKind::invalidPort);
  return adb::Target{{192, 168, 1, 50}, 5555};
}

// Gives the scripts the URL's path to match on. If the URL does not parse, the whole string comes
// back unchanged and matches no path the scripts test for.
std::string pathOf(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  return u ? std::string(u->encoded_path()) : url;
}

// Builds a bridge around a scripted HTTPS relay and posts bodies straight to installCode. Each
// test then checks the bridge status, the temporary directory, the requests sent and the installs
// the fake engine received.
class RelayInstall : public ::testing::Test {
 protected:
  // The relay answers through `script`; by default it knows no code at all.
  void makeBridge(std::string adbPath = "/opt/platform-tools/adb") {
    // The lambda reads the `script` member at each request, not when the bridge is built, so a
    // test can replace `script` after SetUp and before it posts.
    https_ = std::make_shared<FakeHttps>([this](const std::string& url) { return script(url); });
    RelayPatience patience;
    // Forwards to the `pause` member in the same way, so a test can record the status while a
    // chunk waits to be fetched again.
    patience.pause = [this](const support::Context& ctx, support::Clock::duration d) {
      return pause(ctx, d);
    };
    auto relay = newRelayClient("https://relay.example.com",
                                relayClient::httpsClient{https_, kRelayRequestLimit, patience});
    // ASSERT_TRUE here returns only from makeBridge, not from the test, so bridge_ is left as it
    // was if the relay client cannot be made.
    ASSERT_TRUE(relay.has_value());
    // An empty ADB path stands for a machine without ADB. post then passes a null engine, which is
    // what the 503 test relies on.
    serves_ = !adbPath.empty();
    bridge_ = std::make_unique<service::app>(std::move(adbPath), "csrf", *relay);
  }

  void SetUp() override { makeBridge(); }
  // Waits for the background install to finish before the members it uses are destroyed: the
  // engine, the fake relay, the scripts and the temp directory.
  void TearDown() override {
    if (bridge_) bridge_->opsWG.wait();
  }

  // Runs installCode synchronously with a background context and returns only the immediate reply.
  // Any download it starts keeps running until opsWG is waited on.
  service::Reply post(std::string body, std::string method = "POST") {
    service::Request request(std::move(method), "/api/install/code", {},
                             support::Context::background(),
                             std::make_shared<support::StringReader>(std::move(body)));
    service::Reply reply;
    installCode(*bridge_, request, reply, serves_ ? &engine_ : nullptr, fakeValidateTarget);
    return reply;
  }

  // TMPDIR points at tmp_, so any workspace the install creates shows up in this listing.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp_.path())) names.push_back(e.path().string());
    return names;
  }

  // Checks that a refused request had no effect. The status still reads kReady, no operation holds
  // the slot, no workspace exists, no relay request was sent and no install ran.
  void expectUntouched() {
    auto s = bridge_->currentStatus();
    EXPECT_EQ(s.State, "disconnected");
    EXPECT_EQ(s.Message, kReady);
    EXPECT_FALSE(bridge_->busy());
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(https_->sent().empty());
    EXPECT_TRUE(engine_.installs.empty());
  }

  // By default the relay answers 404 to every URL, so an accepted request ends after its one
  // metadata request.
  std::function<FakeReply(const std::string&)> script = [](const std::string&) {
    FakeReply r;
    r.status = 404;
    r.body = "unknown code";
    return r;
  };
  // The wait before a chunk is fetched again; by default it passes at once.
  std::function<bool(const support::Context&, support::Clock::duration)> pause =
      [](const support::Context& ctx, support::Clock::duration) { return !ctx.done(); };
  // tmp_ is declared before tmpdir_, so the directory exists when TMPDIR is set. Members are
  // destroyed in reverse order, so TMPDIR is restored before the directory is removed.
  testing::TempDir tmp_{"kestrova-tmpdir"};
  testing::ScopedEnv tmpdir_{"TMPDIR", tmp_.path()};
  std::shared_ptr<FakeHttps> https_;
  std::unique_ptr<service::app> bridge_;
  // Stands in for the TV; the download goes first, as with an engine that takes whole files.
  testing::FakeEngine engine_;
  bool serves_ = true;
};

// The method is checked before the body is read: a valid body sent with GET still gets 405 and
// changes nothing.
TEST_F(RelayInstall, RefusesOtherMethods) {
  auto reply = post(kValid, "GET");
  EXPECT_EQ(reply.status, 405);
  EXPECT_EQ(reply.body, "method not allowed\n");
  expectUntouched();
}

// kind defaults to invalid_request for bodies that fail to parse. The table overrides it where
// validation of the host, port or code fails instead.
struct RefusalCase {
  std::string name;
  std::string body;
  std::string error;
  std::string kind = "invalid_request";
};

// Names the case in test listings and failure messages.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RelayInstallRefusal : public RelayInstall,
                            public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RelayInstallRefusal, AnswersBadRequestAndTouchesNothing) {
  auto reply = post(GetParam().body);
  EXPECT_EQ(reply.status, 400);
  // The error body is a JSON object whose error text comes first and whose kind comes second,
  // followed by a newline.
  EXPECT_EQ(reply.body,
            "{\"error\":\"" + GetParam().error + "\",\"kind\":\"" + GetParam().kind + "\"}\n");
  expectUntouched();
}

// Pads kValid, without its closing brace, with spaces to end-1 bytes and then appends the brace,
// so the brace is byte number `end`. For example, objectEndingAt(16'385) is 16,385 bytes long with
// the brace as its last byte.
std::string objectEndingAt(std::size_t end) {
  std::string body = R"({"code":"123456","host":"192.168.1.50","port":"5555")";
  body.resize(end - 1, ' ');
  return body + "}";
}

// Structural problems all report "invalid request". A brace at byte 16,385 is refused here, while
// one at byte 16,384 is accepted in the table below, so only the first 16,384 bytes are read. A
// JSON null parses and then fails the host check first.
INSTANTIATE_TEST_SUITE_P(
    Table, RelayInstallRefusal,
    ::testing::Values(
        RefusalCase{"PortAsNumber", R"({"code":"123456","host":"192.168.1.50","port":5555})",
                    "invalid request"},
        RefusalCase{"CodeAsNumber", R"({"code":123456,"host":"192.168.1.50","port":"5555"})",
                    "invalid request"},
        RefusalCase{"ExtraMember",
                    R"({"code":"123456","host":"192.168.1.50","port":"5555","name":"x"})",
                    "invalid request"},
        RefusalCase{"Empty", "", "invalid request"},
        RefusalCase{"NotJSON", "code=123456", "invalid request"},
        RefusalCase{"ArrayNotObject", "[]", "invalid request"},
        RefusalCase{"ObjectEndsPastTheWindow", objectEndingAt(16'385), "invalid request"},
        RefusalCase{"Null", "null", "enter a valid IPv4 address", "invalid_address"},
        RefusalCase{"BadPort", R"({"code":"123456","host":"192.168.1.50","port":"0x15b3"})",
                    "enter a valid port", "invalid_port"},
        RefusalCase{"BadTargetAndBadCode", R"({"code":"12","host":"300.1.1.1","port":"5555"})",
                    "enter a valid IPv4 address", "invalid_address"},
        RefusalCase{"BadCode", R"({"code":"12345a","host":"192.168.1.50","port":"5555"})",
                    "relay code must contain exactly six digits", "invalid_code"}),
    [](const auto& info) { return info.param.name; });

struct AcceptedCase {
  std::string name;
  std::string body;
};

// Names the case in test listings and failure messages.
void PrintTo(const AcceptedCase& c, std::ostream* os) { *os << c.name; }

class RelayInstallAccepted : public RelayInstall,
                             public ::testing::WithParamInterface<AcceptedCase> {};

// Every accepted body leads to exactly one relay request, for /info/123456. This shows the first
// JSON value alone supplies the code, that key case is ignored and that anything after the value
// is disregarded.
TEST_P(RelayInstallAccepted, ReadsOnlyTheFirstValue) {
  auto reply = post(GetParam().body);
  EXPECT_EQ(reply.status, 202);
  EXPECT_EQ(reply.body, "{\"state\":\"downloading\"}\n");
  // Waiting lets the default 404 end the operation, so sent() holds every request that will ever
  // be made.
  bridge_->opsWG.wait();
  ASSERT_EQ(https_->sent().size(), 1u);
  EXPECT_EQ(https_->sent()[0].url, "https://relay.example.com/info/123456");
}

// SecondObject carries a different code after the first object, and the URL still uses 123456 from
// the first object.
INSTANTIATE_TEST_SUITE_P(
    Table, RelayInstallAccepted,
    ::testing::Values(AcceptedCase{"Plain", kValid},
                      AcceptedCase{"KeysIgnoreCase",
                                   R"({"CODE":"123456","Host":"192.168.1.50","pOrT":"5555"})"},
                      AcceptedCase{"TrailingText", std::string(kValid) + " and then some"},
                      AcceptedCase{"SecondObject", std::string(kValid) + R"({"code":"x"})"},
                      AcceptedCase{"LongBodyObjectWithinTheWindow",
                                   objectEndingAt(16'384) + std::string(20'000, '!')}),
    [](const auto& info) { return info.param.name; });

// The slot is held by a different operation. A valid request then gets 409, while a malformed one
// still gets 400, so the body is validated before the slot is checked, and neither request
// disturbs the running operation's status.
TEST_F(RelayInstall, ABusySlotRefusesValidRequestsOnly) {
  ASSERT_TRUE(bridge_->begin(service::Operation::uploadInstall));
  bridge_->update(service::Step::installing, "Installing…");
  auto busy = post(kValid);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, "{\"error\":\"another install is already running\",\"kind\":\"busy\"}\n");
  auto malformed = post(R"({"code":"123456"})");
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(bridge_->currentStatus().Message, "Installing…");
  EXPECT_TRUE(bridge_->busy());
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(https_->sent().empty());
}

TEST_F(RelayInstall, WithoutADBAnswersUnavailableAndCreatesNothing) {
  // Rebuilds the bridge with no ADB path, so post hands installCode a null engine.
  makeBridge("");
  auto reply = post(kValid);
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(
      reply.body,
      "{\"state\":\"actionable_failure\",\"message\":\"ADB was not found. Install Android "
      "Platform Tools or set KESTROVA_ADB_PATH, then restart.\",\"operation\":\"relay_install\","
      "\"step\":\"done\",\"kind\":\"adb_missing\"}\n");
  EXPECT_FALSE(bridge_->busy());
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(https_->sent().empty());
}

TEST_F(RelayInstall, AWorkspaceThatCannotBeMadeIsAnActionableFailure) {
  // TMPDIR now names a path under tmp_ that this test never creates, so creating the workspace
  // fails. The outer value comes back when `missing` leaves scope.
  testing::ScopedEnv missing("TMPDIR", tmp_.file("missing"));
  auto reply = post(kValid);
  EXPECT_EQ(reply.status, 500);
  auto s = bridge_->currentStatus();
  EXPECT_EQ(s.State, "actionable_failure");
  EXPECT_THAT(s.Message, ::testing::HasSubstr("missing"));  // the system's own text
  boost::json::object expected;
  expected["state"] = "actionable_failure";
  // The message is the operating system's own wording, so the expected body reuses it instead of
  // fixing its text.
  expected["message"] = s.Message;
  expected["operation"] = "relay_install";
  expected["step"] = "done";
  expected["kind"] = "system";
  EXPECT_EQ(reply.body, support::encodeJSON(expected) + "\n");
  EXPECT_FALSE(bridge_->busy());
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(RelayInstall, AMetadataNotFoundEndsTheOperationAndCleansUp) {
  // The shared future is copied into the script so the worker thread can block on it. This holds
  // the metadata reply back while the test inspects the running operation.
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  script = [opened](const std::string&) {
    opened.wait();
    FakeReply r;
    r.status = 404;
    // Surrounding whitespace in the relay's body is trimmed out of the final message, leaving "no
    // such code".
    r.body = "  no such code\n";
    return r;
  };
  auto reply = post(kValid);
  ASSERT_EQ(reply.status, 202);
  auto during = bridge_->currentStatus();
  EXPECT_EQ(during.State, "disconnected");
  EXPECT_EQ(during.Message, "Downloading APK from the Kestrova relay\u2026");
  EXPECT_TRUE(bridge_->busy());
  auto dirs = leftovers();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_TRUE(fs::path(dirs[0]).filename().string().starts_with("kestrova-bridge-"));
  // The workspace already holds an empty relay.apk before any byte has arrived.
  EXPECT_EQ(fs::file_size(fs::path(dirs[0]) / "relay.apk"), 0u);

  // Releasing the gate lets the 404 through. After the wait, the failure must have released the
  // slot and removed the workspace.
  gate.set_value();
  bridge_->opsWG.wait();
  auto after = bridge_->currentStatus();
  EXPECT_EQ(after.State, "actionable_failure");
  EXPECT_EQ(after.Message, "Relay download failed: relay returned HTTP 404: no such code");
  EXPECT_EQ(after.Kind, support::ErrorKind::relayRefused);
  EXPECT_EQ(after.Op, service::Operation::relayInstall);
  EXPECT_FALSE(bridge_->busy());
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(engine_.installs.empty());
}

TEST_F(RelayInstall, ADownloadedAPKGoesToTheInstall) {
  // Metadata announces 300 bytes, and every other URL answers with 300 generated bytes.
  script = [](const std::string& url) {
    FakeReply r;
    if (pathOf(url) == "/info/123456") {
      r.body = R"({"appName":"Demo","sizeBytes":300})";
    } else {
      r.generated = 300;
    }
    return r;
  };
  ASSERT_EQ(post(kValid).status, 202);
  bridge_->opsWG.wait();
  ASSERT_EQ(engine_.installs.size(), 1u);
  const auto& call = engine_.installs[0];
  EXPECT_EQ(call.target, "192.168.1.50:5555");
  // The APK sits in a workspace directory directly under TMPDIR, and that directory is gone once
  // the install ends.
  auto dir = fs::path(call.apkPath).parent_path();
  EXPECT_EQ(dir.parent_path(), fs::path(tmp_.path()));
  EXPECT_EQ(fs::path(call.apkPath).filename(), "relay.apk");
  ASSERT_EQ(call.bytes.size(), 300u);
  EXPECT_EQ(call.bytes.substr(0, 4), std::string("PK\x03\x04", 4));
  EXPECT_FALSE(call.ctxDone);
  // The engine gets a finished file and a context that is still live, because this path downloads
  // the whole APK before installing.
  EXPECT_FALSE(call.growing);
  EXPECT_EQ(bridge_->currentStatus().State, "success");
  EXPECT_FALSE(bridge_->busy());
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(RelayInstall, WhileAChunkWaitsToBeFetchedAgainTheCardSaysSo) {
  std::vector<service::status> seen;  // during the wait, then at the new attempt
  int chunkAttempts = 0;
  script = [&](const std::string& url) {
    FakeReply r;
    if (pathOf(url) == "/info/123456") {
      r.body = R"({"appName":"Demo","sizeBytes":300})";
      return r;
    }
    // The post-increment makes only the first chunk request fail with 503, which sends the
    // download into the pause before its second attempt.
    if (chunkAttempts++ == 0) {
      r.status = 503;
      r.body = "busy";
      return r;
    }
    // Recorded at the second attempt, this status shows the retry message has given way to the
    // downloading message again.
    seen.push_back(bridge_->currentStatus());
    r.generated = 300;
    return r;
  };
  // Records the status while the download waits. Returning true lets it go on to the next attempt.
  pause = [&](const support::Context&, support::Clock::duration) {
    seen.push_back(bridge_->currentStatus());
    return true;
  };
  ASSERT_EQ(post(kValid).status, 202);
  bridge_->opsWG.wait();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].State, "disconnected");
  EXPECT_EQ(seen[0].CurrentStep, service::Step::downloading);
  // The numbers count from one: the only chunk of a 300-byte file is "chunk 1 of 1".
  EXPECT_EQ(seen[0].Message, "Retrying chunk 1 of 1 from the Kestrova relay\u2026");
  ASSERT_TRUE(seen[0].Progress) << "the wait keeps the figures";
  EXPECT_EQ(seen[0].Progress->total, 300u);
  EXPECT_EQ(seen[1].Message, "Downloading APK from the Kestrova relay\u2026");
  EXPECT_EQ(seen[1].CurrentStep, service::Step::downloading);
  EXPECT_EQ(bridge_->currentStatus().State, "success");
  ASSERT_EQ(engine_.installs.size(), 1u);
  EXPECT_EQ(engine_.installs[0].bytes.size(), 300u);
}

TEST_F(RelayInstall, ShutdownDuringTheDownloadFinishesWithTheRequestsError) {
  // No reply ever comes, so only cancelOperations can end the metadata request.
  script = [](const std::string&) {
    FakeReply r;
    r.hang = true;
    return r;
  };
  ASSERT_EQ(post(kValid).status, 202);
  bridge_->cancelOperations();
  bridge_->opsWG.wait();
  auto s = bridge_->currentStatus();
  EXPECT_EQ(s.State, "actionable_failure");
  // The cancellation surfaces as the metadata request's own error, naming the URL, and is then
  // wrapped as a relay download failure.
  EXPECT_EQ(s.Message,
            "Relay download failed: relay info request failed: Get "
            "\"https://relay.example.com/info/123456\": context canceled");
  EXPECT_EQ(s.Kind, support::ErrorKind::canceled);
  EXPECT_FALSE(bridge_->busy());
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace kestrova::sources
