// kestrova-test-label: concurrency
// The relay client against the fake relay over real TLS on loopback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "fakes/fake_relay_harness.hpp"
#include "sources/relay.hpp"

namespace kestrova::sources {
namespace {

using testing::FakeRelay;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;
using testing::TestCertificates;

// Test certificates are made once per suite. Each fixture then points SSL_CERT_FILE at the test
// CA, unsets SSL_CERT_DIR and exempts loopback names from proxies, all before any client is built.
// Each test also gets a temporary directory holding an empty APK target.
class RelayHttps : public ::testing::Test {
 protected:
  // Made once for the whole suite, since making them runs the openssl tool, as SetUp's failure
  // message says.
  static void SetUpTestSuite() { certs_ = new TestCertificates(); }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  void SetUp() override {
    // An assertion in SetUp ends the test before its body runs, so no test proceeds without usable
    // certificates.
    ASSERT_TRUE(certs_->ok()) << "the openssl tool could not make test certificates";
    apk_ = dir_.file("relay.apk");
    // The file exists from the start, so std::filesystem::file_size does not throw when the
    // cancellation test polls it before the download has written anything.
    std::ofstream(apk_).flush();
  }

  // The bridge's client, but for pauses between attempts, which pass at once.
  std::shared_ptr<const relayClient> client(const FakeRelay& relay, std::string_view path = "",
                                            RelayPatience patience = quick()) {
    // The origin with an optional path prefix and an HTTPS client bound by kRelayRequestLimit and
    // the given patience; EXPECT_TRUE records a failed construction.
    auto c = newRelayClient(
        relay.origin(path),
        relayClient::httpsClient{platform::systemHttps(), kRelayRequestLimit, patience});
    EXPECT_TRUE(c.has_value());
    return *c;
  }
  static RelayPatience quick() {
    RelayPatience p;
    // Returns at once instead of waiting, but reports false once the context is done, so retries
    // still stop on cancellation or deadline.
    p.pause = [](const support::Context& ctx, support::Clock::duration) { return !ctx.done(); };
    return p;
  }
  // Counts every request whose path holds "/chunk/", so each retry of a chunk counts separately.
  std::size_t chunkRequests(const FakeRelay& relay) const {
    std::size_t n = 0;
    for (const auto& r : relay.requests()) n += r.path.find("/chunk/") != std::string::npos;
    return n;
  }

  static TestCertificates* certs_;
  // Members are built in declaration order, after SetUpTestSuite has set certs_; the fake relay's
  // certificate then verifies against its own CA.
  testing::ScopedEnv trust_{"SSL_CERT_FILE",
                            certs_ ? std::optional(certs_->caFile()) : std::nullopt};
  testing::ScopedEnv trustDir_{"SSL_CERT_DIR", std::nullopt};
  testing::ScopedEnv noProxy_{"no_proxy", "localhost,127.0.0.1"};
  TempDir dir_;
  std::string apk_;
};

TestCertificates* RelayHttps::certs_ = nullptr;

// kChunkSize plus 5000 bytes needs two chunks. The script redirects the first info request once to
// a moved path. That gives four requests: info, moved info, chunk 0 and chunk 1.
TEST_F(RelayHttps, DownloadsTwoChunksUnderOneIdentifier) {
  constexpr std::int64_t size = kChunkSize + 5000;
  FakeRelay relay(*certs_,
                  "on /v1/info/123456\n"
                  "redirect 302 /v1/moved/info/123456\n"
                  "times 1\n"
                  "apk 123456 " +
                      std::to_string(size) + " Demo App\n");
  ASSERT_TRUE(relay.ok());
  auto got = client(relay, "/v1/")->download(support::Context::background(), "123456", apk_);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->AppName, "Demo App");
  EXPECT_EQ(got->SizeBytes, size);

  // The file is read back whole and compared with generatedAPK of the same size, the bytes the
  // fake serves.
  std::string content(std::filesystem::file_size(apk_), '\0');
  std::ifstream(apk_, std::ios::binary).read(content.data(), content.size());
  ASSERT_EQ(content.size(), static_cast<std::size_t>(size));
  EXPECT_TRUE(content == testing::generatedAPK(size)) << "the file differs from the APK served";

  auto requests = relay.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].path, "/v1/info/123456");
  EXPECT_EQ(requests[1].path, "/v1/moved/info/123456");
  EXPECT_EQ(requests[0].downloadID, "-");
  EXPECT_EQ(requests[2].path, "/v1/download/123456/chunk/0");
  EXPECT_EQ(requests[3].path, "/v1/download/123456/chunk/1");
  // The chunk requests carry a 64-digit lowercase hex identifier, shared by both chunks; the info
  // request shows "-" instead.
  EXPECT_TRUE(std::regex_match(requests[2].downloadID, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(requests[3].downloadID, requests[2].downloadID);
  for (const auto& r : requests) EXPECT_EQ(r.method, "GET");
}

// Twice kChunkSize plus 5000 bytes is three chunks, so four requests in all, which must share one
// connection. A second download on the same client opens a connection of its own.
TEST_F(RelayHttps, ADownloadTakesOneConnection) {
  constexpr std::int64_t size = 2 * kChunkSize + 5000;
  FakeRelay relay(*certs_, "apk 123456 " + std::to_string(size) + " Demo App\n");
  ASSERT_TRUE(relay.ok());
  auto c = client(relay);
  auto got = c->download(support::Context::background(), "123456", apk_);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(std::filesystem::file_size(apk_), static_cast<std::uintmax_t>(size));
  EXPECT_EQ(relay.requests().size(), 4u);
  EXPECT_EQ(relay.connections(), 1u) << "the metadata and the three chunks share a connection";

  // The next download is a session of its own.
  ASSERT_TRUE(c->download(support::Context::background(), "123456", apk_).has_value());
  EXPECT_EQ(relay.connections(), 2u);
}

// The redirect keeps the host but names port 1, so it leaves the relay's origin. It is refused
// before being followed, leaving just the one request at the fake.
TEST_F(RelayHttps, RefusesARedirectToAnotherPort) {
  FakeRelay relay(*certs_, "on /info/123456\nredirect 302 https://localhost:1/info/123456\n");
  ASSERT_TRUE(relay.ok());
  auto got = client(relay)->download(support::Context::background(), "123456", apk_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(),
            "relay info request failed: Get \"https://localhost:1/info/123456\": relay redirect "
            "left the configured origin");
  EXPECT_EQ(relay.requests().size(), 1u);
}

TEST_F(RelayHttps, RefusesACertificateItDoesNotTrust) {
  FakeRelay relay(*certs_, "apk 123456 100\n");
  ASSERT_TRUE(relay.ok());
  // With SSL_CERT_FILE unset only system trust remains, which lacks the test CA, so the handshake
  // fails and the fake records no request at all.
  testing::ScopedEnv systemTrustOnly("SSL_CERT_FILE", std::nullopt);
  auto got = client(relay)->download(support::Context::background(), "123456", apk_);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().text(), StartsWith("relay info request failed: Get \"" +
                                             relay.origin("/info/123456") + "\": "));
  EXPECT_THAT(got.error().text(), HasSubstr("certificate"));
  EXPECT_EQ(got.error().kind(), support::ErrorKind::certificateRejected);
  EXPECT_TRUE(relay.requests().empty());
}

TEST_F(RelayHttps, TrustsACertificateDirectoryNamedBySSL_CERT_DIR) {
  FakeRelay relay(*certs_, "on /info/123456\nstatus 404\n");
  ASSERT_TRUE(relay.ok());
  TempDir trusted("kestrova-trust");
  std::filesystem::copy_file(certs_->caFile(), trusted.file("test-ca.pem"));
  // openssl rehash gives the copied CA the hashed file name that directory lookup needs. The 404
  // that follows proves the handshake succeeded through the directory alone.
  ASSERT_EQ(std::system(("openssl rehash '" + trusted.path() + "' >/dev/null 2>&1").c_str()), 0);
  testing::ScopedEnv noFile("SSL_CERT_FILE", std::nullopt);
  testing::ScopedEnv dir("SSL_CERT_DIR", trusted.path());
  auto got = client(relay)->download(support::Context::background(), "123456", apk_);
  ASSERT_FALSE(got.has_value());
  // The fake sends no reason phrase, so the text carries the standard "Not Found".
  EXPECT_EQ(got.error().text(), "relay returned HTTP 404: 404 Not Found");
}

TEST_F(RelayHttps, PassesOnTheReasonPhraseOfAnEmptyRefusal) {
  FakeRelay relay(*certs_, "on /info/123456\nstatus 404 Gone Fishing\n");
  ASSERT_TRUE(relay.ok());
  auto got = client(relay)->download(support::Context::background(), "123456", apk_);
  ASSERT_FALSE(got.has_value());
  // A custom reason phrase is passed through unchanged.
  EXPECT_EQ(got.error().text(), "relay returned HTTP 404: 404 Gone Fishing");
}

// The chunk's length checks on what the real transport reports: the declared
// Content-Length, and the body's own end when none is declared.
TEST_F(RelayHttps, ChunkLengthTable) {
  // The info reply declares 5000 bytes, which fits in one chunk, served under chunk/0; the error
  // texts number it chunk 1. A wrong declared Content-Length fails as an invalid size. An
  // undeclared length is compared with what arrived. A body shorter than its declared length fails
  // in the transport, and the lookahead pattern only requires that the error is neither size
  // verdict.
  constexpr int size = 5000;
  struct Case {
    const char* name;
    std::string reply;  // directives of the chunk's rule
    std::string error;  // a pattern; empty: the download succeeds
  } cases[] = {
      {"declared one long", "body-size 5001\n", "relay chunk 1 has an invalid size"},
      {"declared one short", "body-size 4999\n", "relay chunk 1 has an invalid size"},
      {"declared wrong, right body", "body-size 5000\nlength 4000\n",
       "relay chunk 1 has an invalid size"},
      {"undeclared, one long", "body-size 5001\nlength none\n",
       "download size mismatch: expected 5000 bytes, received 5001"},
      {"undeclared, one short", "body-size 4999\nlength none\n",
       "download size mismatch: expected 5000 bytes, received 4999"},
      // The transport's own failure (its words are the library's), not a size verdict.
      {"declared right, cut short", "body-size 3000\nlength 5000\n",
       "(?!relay chunk|download size mismatch).+"},
      {"declared right, whole", "body-size 5000\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The chunk rule's directives come from the case, appended after the on line that selects
    // chunk 0.
    FakeRelay relay(*certs_, "on /info/123456\nbody {\"sizeBytes\":" + std::to_string(size) +
                                 "}\non /download/123456/chunk/0\n" + c.reply);
    ASSERT_TRUE(relay.ok());
    auto got = client(relay)->download(support::Context::background(), "123456", apk_);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(std::filesystem::file_size(apk_), static_cast<std::uintmax_t>(size));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(std::regex_match(got.error().text(), std::regex(c.error))) << got.error().text();
    }
  }
}

// 20 MiB at 16 KiB every 20 ms takes 1280 pieces, about 25.6 seconds. The test cancels once bytes
// reach the file and requires the download to finish within 5 seconds with "context canceled".
TEST_F(RelayHttps, CancellingEndsABodyInFlightPromptly) {
  // 16 KiB every 20 ms: the chunk would take half a minute.
  FakeRelay relay(*certs_,
                  "on /info/123456\nbody {\"sizeBytes\":20971520}\n"
                  "on /download/123456/chunk/0\nslow 20 16384\nbody-size 20971520\n");
  ASSERT_TRUE(relay.ok());
  auto c = client(relay);
  auto ctx = support::withCancel(support::Context::background());
  // std::launch::async runs the download on its own thread, while this thread polls the file and
  // cancels the shared context.
  auto running = std::async(std::launch::async, [&] { return c->download(ctx, "123456", apk_); });
  while (std::filesystem::file_size(apk_) == 0 &&
         running.wait_for(std::chrono::milliseconds(10)) == std::future_status::timeout) {
  }
  auto cancelled = support::Clock::now();
  ctx.cancel();
  ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_LT(support::Clock::now() - cancelled, std::chrono::seconds(5));
  auto got = running.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "context canceled");
}

// The floor rate is so high that the chunk's length adds almost nothing to its 700 ms allowance.
// The 25-second body therefore meets the deadline midway, as the non-empty file shows, and the
// single chunk request shows the deadline is not retried.
TEST_F(RelayHttps, TheChunkBoundCoversTheBodyAndIsNotRetried) {
  FakeRelay relay(*certs_,
                  "on /info/123456\nbody {\"sizeBytes\":20971520}\n"
                  "on /download/123456/chunk/0\nslow 20 16384\nbody-size 20971520\n");
  ASSERT_TRUE(relay.ok());
  RelayPatience patience = quick();
  patience.chunkAllowance = std::chrono::milliseconds(700);
  patience.chunkFloorRate = 1'000'000'000'000;  // nothing for the length: 700 ms in all
  auto got = client(relay, "", patience)->download(support::Context::background(), "123456", apk_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "context deadline exceeded");
  EXPECT_GT(std::filesystem::file_size(apk_), 0u);
  EXPECT_EQ(chunkRequests(relay), 1u);
}

// What libcurl makes of a link that drops or goes silent, against the retry rule: the
// kinds it reports decide, never its words.
TEST_F(RelayHttps, ALinkThatDropsOrStallsIsAskedAgain) {
  // kChunkSize plus 300000 bytes is two chunks, and the stall limit is one second. Cutting each
  // chunk once doubles two requests to four. A 3-second delay before the head, 3-second gaps in
  // the body, or a 503 with Retry-After 0, each once, add one request to the two. Pieces 300 ms
  // apart never stall. A body always cut off makes four attempts at the first chunk, which never
  // arrives whole, then fails.
  constexpr std::int64_t size = kChunkSize + 300'000;
  struct Case {
    const char* name;
    std::string rules;  // ahead of the APK's entry, or after it for its chunks
    std::size_t chunkRequests;
    std::string error;  // a pattern; empty: the download succeeds
    std::int64_t apkSize = size;
  } cases[] = {
      {"each chunk cut once", "apk 123456 " + std::to_string(size) + "\ncut 100000 once\n", 4, ""},
      {"a stall before the head, once",
       "on /download/123456/chunk/1\ndelay 3000\ntimes 1\napk 123456 " + std::to_string(size) +
           "\n",
       3, ""},
      {"a stall in the body, once",
       "on /download/123456/chunk/0\nbody-size 20971520\nheader X-Total-Size: " +
           std::to_string(size) + "\nslow 3000 65536\ntimes 1\napk 123456 " + std::to_string(size) +
           "\n",
       3, ""},
      {"a busy relay, once",
       "on /download/123456/chunk/0\nstatus 503\nheader Retry-After: 0\ntimes 1\napk 123456 " +
           std::to_string(size) + "\n",
       3, ""},
      // Pieces 300 ms apart for three seconds: slow, but never silent for the stall limit.
      {"slow but steady", "apk 123456 300000\nslow 300 30000\n", 1, "", 300'000},
      {"always cut", "apk 123456 " + std::to_string(size) + "\ncut 100000\n", 4,
       // libcurl's own words for a body that broke off, as the bridge showed them before
       "(?!chunk|relay chunk|download size mismatch).+"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRelay relay(*certs_, c.rules);
    ASSERT_TRUE(relay.ok());
    RelayPatience patience = quick();
    patience.stallLimit = std::chrono::milliseconds(1000);
    auto got =
        client(relay, "", patience)->download(support::Context::background(), "123456", apk_);
    EXPECT_EQ(chunkRequests(relay), c.chunkRequests);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      std::string content(std::filesystem::file_size(apk_), '\0');
      std::ifstream(apk_, std::ios::binary).read(content.data(), content.size());
      EXPECT_TRUE(content == testing::generatedAPK(c.apkSize)) << "the file differs from the APK";
      // Every attempt under the download's one identifier.
      auto requests = relay.requests();
      // Every chunk attempt, first tries and retries alike, must carry the same identifier as the
      // last request.
      for (const auto& r : requests) {
        if (r.path.find("/chunk/") != std::string::npos) {
          EXPECT_EQ(r.downloadID, requests.back().downloadID);
        }
      }
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(std::regex_match(got.error().text(), std::regex(c.error))) << got.error().text();
      // The kind, not libcurl's wording, marks the failure as a relay that could not be reached.
      EXPECT_EQ(got.error().kind(), support::ErrorKind::relayUnreachable);
    }
  }
}

}  // namespace
}  // namespace kestrova::sources
