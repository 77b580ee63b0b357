// kestrova-test-label: concurrency
#include "sources/relay.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>

#include "fakes/fake_https.hpp"
#include "fakes/fake_relay_harness.hpp"
#include "sources/install_common.hpp"

namespace kestrova::sources {
namespace {

using testing::FakeHttps;
using testing::FakeReply;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kOrigin[] = "https://relay.example.com";

// The bridge's patience, except that pauses between attempts pass at once.
RelayPatience noWaiting() {
  RelayPatience p;
  p.pause = [](const support::Context& ctx, support::Clock::duration) { return !ctx.done(); };
  return p;
}

std::shared_ptr<const relayClient> clientWith(std::shared_ptr<FakeHttps> https,
                                              std::string_view origin = kOrigin,
                                              support::Clock::duration limit = kRelayRequestLimit,
                                              RelayPatience patience = noWaiting()) {
  auto c = newRelayClient(origin, relayClient::httpsClient{std::move(https), limit, patience});
  EXPECT_TRUE(c.has_value()) << origin;
  return c ? *c : nullptr;
}

std::string pathOf(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  return u ? std::string(u->encoded_path()) : url;
}

// --- origins -----------------------------------------------------------------------

struct OriginCase {
  std::string origin;
  std::string infoURL;  // "" when the origin is refused
};

// Names the case in test listings and failure messages.
void PrintTo(const OriginCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.origin); }

class RelayOrigin : public ::testing::TestWithParam<OriginCase> {};

TEST_P(RelayOrigin, BuildsRequestURLsOrRefuses) {
  auto https = std::make_shared<FakeHttps>([](const std::string&) { return FakeReply{}; });
  auto c = newRelayClient(GetParam().origin, relayClient::httpsClient{https});
  if (GetParam().infoURL.empty()) {
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().text(), kRelayOriginInvalid);
    return;
  }
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ((*c)->requestURL("/info/123456").buffer(), GetParam().infoURL);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RelayOrigin,
    ::testing::Values(
        OriginCase{"https://relay.example.com", "https://relay.example.com/info/123456"},
        OriginCase{"https://relay.example.com///", "https://relay.example.com/info/123456"},
        OriginCase{"  https://relay.example.com/ \n", "https://relay.example.com/info/123456"},
        OriginCase{"HTTPS://relay.example.com", "https://relay.example.com/info/123456"},
        OriginCase{"https://relay.example.com:8443/api/v1/",
                   "https://relay.example.com:8443/api/v1/info/123456"},
        OriginCase{"https://[::1]:9443", "https://[::1]:9443/info/123456"},
        OriginCase{"http://relay.example.com", ""},
        OriginCase{"https://user:secret@relay.example.com", ""},
        OriginCase{"https://@relay.example.com", ""},
        OriginCase{"https://relay.example.com/?channel=beta", ""},
        OriginCase{"https://relay.example.com#top", ""}, OriginCase{"relay.example.com", ""},
        OriginCase{"//relay.example.com", ""}, OriginCase{"https://", ""},
        OriginCase{"https:///info", ""}, OriginCase{"", ""}));

// --- sameOrigin ----------------------------------------------------------------------

struct SameOriginCase {
  std::string a, b;
  bool same;
};

// Names the case in test listings and failure messages.
void PrintTo(const SameOriginCase& c, std::ostream* os) { *os << c.a << " vs " << c.b; }

class RelaySameOrigin : public ::testing::TestWithParam<SameOriginCase> {};

TEST_P(RelaySameOrigin, ComparesSchemeHostAndPort) {
  auto a = boost::urls::parse_uri(GetParam().a);
  auto b = boost::urls::parse_uri(GetParam().b);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(sameOrigin(*a, *b), GetParam().same) << GetParam().a << " vs " << GetParam().b;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RelaySameOrigin,
    ::testing::Values(SameOriginCase{"https://a.example/x", "https://a.example/y?q", true},
                      SameOriginCase{"HTTPS://A.Example", "https://a.example", true},
                      SameOriginCase{"https://a.example:443/", "https://a.example", true},
                      SameOriginCase{"http://a.example:80/", "http://a.example", true},
                      SameOriginCase{"https://[::1]:443/", "https://[::1]", true},
                      SameOriginCase{"https://a.example:8443", "https://a.example", false},
                      SameOriginCase{"https://a.example:80", "http://a.example", false},
                      SameOriginCase{"http://a.example", "https://a.example", false},
                      SameOriginCase{"https://b.example", "https://a.example", false},
                      SameOriginCase{"https://a.example.evil", "https://a.example", false}));

TEST(RelaySameOriginAbsent, IsNeverTheSame) {
  auto a = boost::urls::parse_uri("https://a.example");
  EXPECT_FALSE(sameOrigin(std::nullopt, *a));
  EXPECT_FALSE(sameOrigin(*a, std::nullopt));
}

// --- codes ---------------------------------------------------------------------------

TEST(RelayCode, SixASCIIDigitsOnly) {
  EXPECT_TRUE(validateCode("012345").has_value());
  for (std::string bad :
       {"12345", "1234567", "12a456", " 12345", "",
        "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96"}) {
    auto r = validateCode(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().text(), kRelayCodeInvalid);
  }
}

// --- redirects -----------------------------------------------------------------------

FakeReply redirectTo(std::string location, int status = 302) {
  FakeReply r;
  r.status = status;
  r.headers = {{"location", std::move(location)}};
  r.body = "moved";
  return r;
}

FakeReply infoReply(std::string body) {
  FakeReply r;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

FakeReply notFound(std::string body = "no such code") {
  FakeReply r;
  r.status = 404;
  r.body = std::move(body);
  return r;
}

struct RedirectCase {
  std::string location;
  bool followed;
};

// Names the case in test listings and failure messages.
void PrintTo(const RedirectCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(c.location);
}

class RelayRedirect : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(RelayRedirect, FollowsOnlyWithinTheOrigin) {
  auto https = std::make_shared<FakeHttps>([](const std::string& url) {
    if (pathOf(url) == "/info/123456") return redirectTo(GetParam().location);
    return notFound("moved here");
  });
  auto c = clientWith(https);
  auto r = c->download(support::Context::background(), "123456", "/nonexistent/relay.apk");
  ASSERT_FALSE(r.has_value());
  if (GetParam().followed) {
    EXPECT_EQ(r.error().text(), "relay returned HTTP 404: moved here");
    ASSERT_EQ(https->sent().size(), 2u);
  } else {
    EXPECT_THAT(r.error().text(), StartsWith("relay info request failed: Get \""));
    EXPECT_THAT(r.error().text(), HasSubstr(std::string(kRelayRedirectRefused)));
    EXPECT_EQ(https->sent().size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RelayRedirect,
    ::testing::Values(RedirectCase{"/elsewhere/info", true}, RedirectCase{"elsewhere", true},
                      RedirectCase{"https://relay.example.com:443/moved", true},
                      RedirectCase{"https://RELAY.example.com/moved", true},
                      RedirectCase{"http://relay.example.com/moved", false},
                      RedirectCase{"https://other.example.com/moved", false},
                      RedirectCase{"https://relay.example.com:444/moved", false},
                      RedirectCase{"https://user@relay.example.com/moved", false},
                      RedirectCase{"//other.example.com/moved", false}));

TEST(RelayRedirectChain, SevenRedirectsAreFollowedTheEighthIsRefused) {
  for (int redirects : {7, 8}) {
    auto https = std::make_shared<FakeHttps>([redirects](const std::string& url) {
      auto path = pathOf(url);
      int hop = path == "/info/123456" ? 0 : std::stoi(path.substr(path.rfind('/') + 1));
      if (hop < redirects) return redirectTo("/hop/" + std::to_string(hop + 1), 307);
      return notFound("end of chain");
    });
    auto r = clientWith(https)->download(support::Context::background(), "123456", "/x");
    ASSERT_FALSE(r.has_value());
    if (redirects == 7) {
      EXPECT_EQ(r.error().text(), "relay returned HTTP 404: end of chain");
      EXPECT_EQ(https->sent().size(), 8u);
    } else {
      EXPECT_THAT(r.error().text(), HasSubstr(std::string(kRelayRedirectRefused)));
      EXPECT_EQ(https->sent().size(), 8u);
    }
  }
}

TEST(RelayRedirectChain, RepeatsTheHeadersAtTheNewURL) {
  auto https = std::make_shared<FakeHttps>([](const std::string& url) {
    if (pathOf(url) == "/download/123456/chunk/0") return redirectTo("/cdn/0");
    return notFound();
  });
  auto r = clientWith(https)->downloadChunks(
      support::Context::background(), "123456", 10,
      [](std::uint64_t, std::span<const char>) { return support::Status(); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "relay returned HTTP 404: no such code");
  auto sent = https->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].url, "https://relay.example.com/cdn/0");
  EXPECT_EQ(sent[1].headers, sent[0].headers);
  EXPECT_EQ(sent[1].headers.size(), 1u);
}

TEST(RelayRedirectChain, ARedirectWithoutLocationIsTheReply) {
  auto https = std::make_shared<FakeHttps>([](const std::string&) {
    FakeReply r;
    r.status = 302;
    return r;
  });
  auto r = clientWith(https)->download(support::Context::background(), "123456", "/x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "relay returned HTTP 302: 302 Found");
}

// --- metadata ------------------------------------------------------------------------

// A relay whose chunks all fail, so that an accepted metadata reply shows as that failure.
struct MetadataCase {
  std::string name;
  FakeReply info;
  std::string error;
};

// Names the case in test listings and failure messages.
void PrintTo(const MetadataCase& c, std::ostream* os) { *os << c.name; }

const std::string kChunksRefused = "relay returned HTTP 410: chunks refused";

FakeReply padded(std::string object, std::size_t total) {
  object.resize(total, ' ');
  return infoReply(object);
}

std::vector<MetadataCase> metadataCases() {
  FakeReply failsBefore;
  failsBefore.failBeforeHead = "connection refused";
  FakeReply breaksOff = infoReply(R"({"sizeBytes":)");
  breaksOff.failAfterBody = "unexpected EOF";
  FakeReply emptyError = notFound("");
  emptyError.status = 500;
  FakeReply longError = notFound(std::string(5000, 'x'));
  return {
      {"Plain", infoReply(R"({"appName":"Demo","sizeBytes":10})"), kChunksRefused},
      {"KeysIgnoreCase", infoReply(R"({"APPNAME":"Demo","SizeBytes":10})"), kChunksRefused},
      {"FurtherKeyIgnored", infoReply(R"({"sizeBytes":10,"sha256":"ab","tags":[1]})"),
       kChunksRefused},
      {"TrailingLineFeed", infoReply("{\"sizeBytes\":10}\n"), kChunksRefused},
      {"ExactlyTheLimit", padded(R"({"sizeBytes":10})", 65'536), kChunksRefused},
      {"OneByteOverTheLimit", padded(R"({"sizeBytes":10})", 65'537),
       "relay metadata exceeds 64 KB"},
      {"MaximumSize", infoReply(R"({"sizeBytes":524288000})"), kChunksRefused},
      {"SizeAsString", infoReply(R"({"sizeBytes":"10"})"),
       "relay returned invalid metadata: cannot decode JSON string into field sizeBytes of "
       "type integer"},
      {"SecondValue", infoReply(R"({"sizeBytes":10} {"sizeBytes":10})"),
       "relay returned oversized or trailing metadata"},
      {"TrailingText", infoReply(R"({"sizeBytes":10}ok)"),
       "relay returned oversized or trailing metadata"},
      {"Null", infoReply("null"), "relay APK size is invalid or exceeds 500 MB"},
      {"Empty", infoReply(""), "relay returned invalid metadata: unexpected end of JSON input"},
      {"ZeroSize", infoReply(R"({"sizeBytes":0})"), "relay APK size is invalid or exceeds 500 MB"},
      {"NegativeSize", infoReply(R"({"sizeBytes":-5})"),
       "relay APK size is invalid or exceeds 500 MB"},
      {"OverMaximum", infoReply(R"({"sizeBytes":524288001})"),
       "relay APK size is invalid or exceeds 500 MB"},
      {"NotFound", notFound("  no such code \n"), "relay returned HTTP 404: no such code"},
      {"ErrorWithoutBody", emptyError, "relay returned HTTP 500: 500 Internal Server Error"},
      {"ErrorBodyExcerpt", longError, "relay returned HTTP 404: " + std::string(4096, 'x')},
      {"ExchangeFails", failsBefore,
       "relay info request failed: Get \"https://relay.example.com/info/123456\": connection "
       "refused"},
      {"BodyBreaksOff", breaksOff, "could not read relay metadata: unexpected EOF"},
  };
}

class RelayMetadata : public ::testing::TestWithParam<MetadataCase> {};

TEST_P(RelayMetadata, DecodesOrRefuses) {
  auto https = std::make_shared<FakeHttps>([](const std::string& url) {
    if (pathOf(url) == "/info/123456") return GetParam().info;
    FakeReply gone = notFound("chunks refused");
    gone.status = 410;
    return gone;
  });
  testing::TempDir dir;
  std::ofstream(dir.file("relay.apk")).flush();
  auto r =
      clientWith(https)->download(support::Context::background(), "123456", dir.file("relay.apk"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Table, RelayMetadata, ::testing::ValuesIn(metadataCases()),
                         [](const auto& info) { return info.param.name; });

TEST(RelayMetadataLimit, TheRequestLimitEndsAnExchangeThatHangs) {
  auto https = std::make_shared<FakeHttps>([](const std::string&) {
    FakeReply r;
    r.hang = true;
    return r;
  });
  auto c = clientWith(https, kOrigin, std::chrono::milliseconds(50));
  auto r = c->download(support::Context::background(), "123456", "/x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "relay info request failed: Get \"https://relay.example.com/info/123456\": context "
            "deadline exceeded");
}

// --- chunks --------------------------------------------------------------------------

// Counts what reaches the writer and keeps a digest of it.
struct CountingWriter {
  std::uint64_t bytes = 0;
  std::uint64_t mismatches = 0;  // bytes that differ from the generated APK
  std::optional<std::string> failWith;
  ChunkWriter writer() {
    return [this](std::uint64_t offset, std::span<const char> piece) -> support::Status {
      if (failWith) return support::fail(*failWith);
      EXPECT_EQ(offset, bytes) << "a chunk written out of order";
      for (char c : piece) mismatches += c != testing::fakeGeneratedByte(bytes++) ? 1 : 0;
      return {};
    };
  }
};

int chunkNumber(const std::string& url) {
  auto path = pathOf(url);
  return std::stoi(path.substr(path.rfind('/') + 1));
}

// The well-formed chunk n of an APK of `size` bytes.
FakeReply goodChunk(int n, std::int64_t size) {
  FakeReply r;
  r.generatedFrom = static_cast<std::uint64_t>(n) * kChunkSize;
  r.generated = std::min<std::uint64_t>(kChunkSize, size - r.generatedFrom);
  r.headers = {{"Content-Type", "application/octet-stream"},
               {"X-Total-Size", std::to_string(size)}};
  return r;
}

TEST(RelayChunks, SplitsTheSizeIntoTwentyMiBChunks) {
  for (std::int64_t size : {kChunkSize, kChunkSize + 1}) {
    auto https = std::make_shared<FakeHttps>([size](const std::string& url) {
      FakeReply r = goodChunk(chunkNumber(url), size);
      r.fill = static_cast<char>('a' + chunkNumber(url));  // tells the chunks apart
      return r;
    });
    // Runs of equal bytes as they reach the writer: which chunk, how many bytes.
    std::vector<std::pair<char, std::uint64_t>> runs;
    auto r = clientWith(https)->downloadChunks(
        support::Context::background(), "123456", size,
        [&](std::uint64_t, std::span<const char> piece) -> support::Status {
          // The fake hands each piece from within one chunk.
          EXPECT_EQ(piece.front(), piece.back());
          if (runs.empty() || runs.back().first != piece.front()) {
            runs.emplace_back(piece.front(), 0);
          }
          runs.back().second += piece.size();
          return {};
        });
    ASSERT_TRUE(r.has_value()) << r.error().text();
    std::vector<std::pair<char, std::uint64_t>> expected = {{'a', kChunkSize}};
    if (size > kChunkSize) expected.emplace_back('b', 1);
    EXPECT_EQ(runs, expected);
    auto sent = https->sent();
    ASSERT_EQ(sent.size(), expected.size());
    for (std::size_t n = 0; n < sent.size(); ++n) {
      EXPECT_EQ(sent[n].url,
                "https://relay.example.com/download/123456/chunk/" + std::to_string(n));
      ASSERT_EQ(sent[n].headers.size(), 1u);
      EXPECT_EQ(sent[n].headers[0].first, "X-Download-ID");
      EXPECT_TRUE(std::regex_match(sent[n].headers[0].second, std::regex("[0-9a-f]{64}")));
      EXPECT_EQ(sent[n].headers, sent[0].headers);
    }
  }
}

TEST(RelayChunks, TheLargestAPKHasTwentyFiveChunks) {
  constexpr auto kLargest = static_cast<std::int64_t>(kMaxAPKBytes);
  auto https = std::make_shared<FakeHttps>([](const std::string& url) {
    FakeReply r = goodChunk(chunkNumber(url), kLargest);
    r.fill = 'x';  // no need to generate half a gigabyte byte by byte
    return r;
  });
  std::uint64_t written = 0;
  auto r = clientWith(https)->downloadChunks(
      support::Context::background(), "123456", kLargest,
      [&](std::uint64_t, std::span<const char> piece) -> support::Status {
        written += piece.size();
        return {};
      });
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(written, kMaxAPKBytes);
  auto sent = https->sent();
  ASSERT_EQ(sent.size(), 25u);
  EXPECT_EQ(pathOf(sent.back().url), "/download/123456/chunk/24");
}

struct ChunkCase {
  std::string name;
  std::function<void(FakeReply&)> change;
  std::string error;  // "" for success
};

// Names the case in test listings and failure messages.
void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.name; }

// Every case alters the second chunk of an APK of one chunk and a half.
constexpr std::int64_t kTwoChunks = kChunkSize + kChunkSize / 2;

std::vector<ChunkCase> chunkCases() {
  return {
      {"Accepted", [](FakeReply&) {}, ""},
      {"PartialContent", [](FakeReply& r) { r.status = 206; }, ""},
      {"NoContentLength", [](FakeReply& r) { r.declareLength = false; }, ""},
      {"EmptyTotalSize", [](FakeReply& r) { r.headers[1].second = ""; }, ""},
      {"NoTotalSize", [](FakeReply& r) { r.headers.pop_back(); }, ""},
      {"HTMLWithCharset", [](FakeReply& r) { r.headers[0].second = "Text/HTML; charset=utf-8"; },
       "relay chunk 2 returned HTML"},
      {"ContentLengthOffByOne", [](FakeReply& r) { r.declaredLength = *r.generated + 1; },
       "relay chunk 2 has an invalid size"},
      {"OneByteTooManyWithoutLength",
       [](FakeReply& r) {
         r.declareLength = false;
         ++*r.generated;
       },
       "download size mismatch: expected 10485760 bytes, received 10485761"},
      {"OneByteShortWithoutLength",
       [](FakeReply& r) {
         r.declareLength = false;
         --*r.generated;
       },
       "download size mismatch: expected 10485760 bytes, received 10485759"},
      {"TotalSizeWithLeadingZero",
       [](FakeReply& r) { r.headers[1].second = "0" + r.headers[1].second; },
       "relay chunk 2 metadata changed during download"},
      {"TotalSizeOther", [](FakeReply& r) { r.headers[1].second = "31457281"; },
       "relay chunk 2 metadata changed during download"},
      {"FailingStatusWithBody",
       [](FakeReply& r) {
         r = notFound("\t relay overloaded \r\n");
         r.status = 503;
       },
       "relay returned HTTP 503: relay overloaded"},
      {"FailingStatusBlankBody",
       [](FakeReply& r) {
         r = notFound("   ");
         r.status = 503;
       },
       "relay returned HTTP 503: 503 Service Unavailable"},
      {"FailingStatusHTMLIsStillAStatusError",
       [](FakeReply& r) {
         r = notFound("");
         r.status = 500;
         r.reason = "Broken";
         r.headers = {{"Content-Type", "text/html"}};
       },
       "relay returned HTTP 500: 500 Broken"},
      {"ExchangeFails", [](FakeReply& r) { r.failBeforeHead = "connection reset by peer"; },
       "chunk 2 failed: Get \"https://relay.example.com/download/123456/chunk/1\": connection "
       "reset by peer"},
      {"BodyBreaksOff",
       [](FakeReply& r) {
         r.declaredLength = (*r.generated)--;
         r.failAfterBody = "unexpected EOF";
       },
       "unexpected EOF"},
  };
}

class RelayChunkReply : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(RelayChunkReply, IsCheckedInOrder) {
  auto https = std::make_shared<FakeHttps>([](const std::string& url) {
    FakeReply r = goodChunk(chunkNumber(url), kTwoChunks);
    r.fill = 'x';
    if (chunkNumber(url) == 1) GetParam().change(r);
    return r;
  });
  std::uint64_t written = 0;
  auto r = clientWith(https)->downloadChunks(
      support::Context::background(), "123456", kTwoChunks,
      [&](std::uint64_t, std::span<const char> piece) -> support::Status {
        written += piece.size();
        return {};
      });
  if (GetParam().error.empty()) {
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(written, static_cast<std::uint64_t>(kTwoChunks));
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), GetParam().error);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RelayChunkReply, ::testing::ValuesIn(chunkCases()),
                         [](const auto& info) { return info.param.name; });

TEST(RelayChunks, AFailedChunkStopsTheDownload) {
  auto https = std::make_shared<FakeHttps>([](const std::string& url) {
    FakeReply r = goodChunk(chunkNumber(url), 3 * kChunkSize);
    if (chunkNumber(url) == 0) r.headers[0].second = "text/html";
    return r;
  });
  CountingWriter out;
  auto r = clientWith(https)->downloadChunks(support::Context::background(), "123456",
                                             3 * kChunkSize, out.writer());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "relay chunk 1 returned HTML");
  EXPECT_EQ(https->sent().size(), 1u);
  EXPECT_EQ(out.bytes, 0u);
}

TEST(RelayChunks, ProgressCountsTheChunksThatPassedTheirChecks) {
  struct Case {
    const char* name;
    std::int64_t size;
    int badChunk;  // -1: none
    std::vector<std::pair<std::uint64_t, std::uint64_t>> heard;
  };
  const auto two = static_cast<std::uint64_t>(2 * kChunkSize + 5);
  const auto chunk = static_cast<std::uint64_t>(kChunkSize);
  const std::vector<Case> cases = {
      {"small", 100, -1, {{0, 100}, {100, 100}}},
      {"three chunks",
       2 * kChunkSize + 5,
       -1,
       {{0, two}, {chunk, two}, {2 * chunk, two}, {two, two}}},
      {"second chunk bad", 2 * kChunkSize + 5, 1, {{0, two}, {chunk, two}}},
  };
  for (const auto& c : cases) {
    auto https = std::make_shared<FakeHttps>([&c](const std::string& url) {
      FakeReply r = goodChunk(chunkNumber(url), c.size);
      r.fill = 'p';
      if (chunkNumber(url) == c.badChunk) *r.generated -= 1;  // one byte short
      return r;
    });
    std::vector<std::pair<std::uint64_t, std::uint64_t>> heard;
    DownloadEvents events;
    events.checked = [&](std::uint64_t done, std::uint64_t total) {
      heard.emplace_back(done, total);
    };
    auto r = clientWith(https)->downloadChunks(
        support::Context::background(), "123456", c.size,
        [](std::uint64_t, std::span<const char>) -> support::Status { return {}; }, events);
    EXPECT_EQ(r.has_value(), c.badChunk < 0) << c.name;
    EXPECT_EQ(heard, c.heard) << c.name;
  }
}

TEST(RelayChunks, AWriterErrorComesBackUnchanged) {
  auto https = std::make_shared<FakeHttps>(
      [](const std::string& url) { return goodChunk(chunkNumber(url), 100); });
  CountingWriter out;
  out.failWith = "write relay.apk: no space left on device";
  auto r = clientWith(https)->downloadChunks(support::Context::background(), "123456", 100,
                                             out.writer());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "write relay.apk: no space left on device");
}

TEST(RelayChunks, EachDownloadHasItsOwnIdentifier) {
  auto https = std::make_shared<FakeHttps>(
      [](const std::string& url) { return goodChunk(chunkNumber(url), 100); });
  auto c = clientWith(https);
  CountingWriter a, b;
  ASSERT_TRUE(c->downloadChunks(support::Context::background(), "123456", 100, a.writer()));
  ASSERT_TRUE(c->downloadChunks(support::Context::background(), "123456", 100, b.writer()));
  auto sent = https->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].headers, sent[1].headers);
}

// --- retries ---------------------------------------------------------------------------

// An APK of two chunks whose second one, 300 bytes at 20 MiB, is the one under test.
constexpr std::int64_t kShortSecond = kChunkSize + 300;
const std::string kSecondChunkURL = "https://relay.example.com/download/123456/chunk/1";

// What one attempt at the second chunk gets.
using Attempt = std::function<void(FakeReply&)>;

Attempt cutAfter(std::uint64_t bytes) {
  return [bytes](FakeReply& r) {
    r.declaredLength = *r.generated;
    r.failAfterBody =
        "transfer closed with " + std::to_string(*r.generated - bytes) + " bytes remaining to read";
    r.generated = bytes;
    r.failKind = support::ErrorKind::connectionLost;
  };
}
Attempt failing(std::string text, support::ErrorKind kind) {
  return [text, kind](FakeReply& r) {
    r.failBeforeHead = text;
    r.failKind = kind;
  };
}
Attempt answering(int status, std::string body, support::Headers headers = {}) {
  return [=](FakeReply& r) {
    r = notFound(body);
    r.status = status;
    r.headers = headers;
  };
}
const Attempt whole = [](FakeReply&) {};

struct RetryCase {
  std::string name;
  std::vector<Attempt> attempts;  // in order; the last one answers every later attempt
  std::string error;              // "" when the download succeeds
  std::vector<int> pauses;        // seconds waited before each new attempt
};

// Names the case in test listings and failure messages.
void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

constexpr auto kTestStall = std::chrono::milliseconds(30);

std::vector<RetryCase> retryCases() {
  using K = support::ErrorKind;
  const std::string refused = "chunk 2 failed: Get \"" + kSecondChunkURL + "\": Connection refused";
  const std::string silent = "chunk 2 failed: Get \"" + kSecondChunkURL +
                             "\": no data came from the relay for 30 milliseconds";
  Attempt html = [](FakeReply& r) { r.headers[0].second = "text/html"; };
  Attempt stallsMidway = [](FakeReply& r) { r.hangAfter = 100; };
  Attempt stallsBeforeHead = [](FakeReply& r) { r.hang = true; };
  return {
      // Failures that may pass: asked for again, after 1, 2 and 4 seconds.
      {"CutOnceThenWhole", {cutAfter(120), whole}, "", {1}},
      {"RefusedOnceThenWhole", {failing("Connection refused", K::connectionLost), whole}, "", {1}},
      {"BusyTwiceThenWhole", {answering(503, "busy"), answering(502, ""), whole}, "", {1, 2}},
      {"RequestTimeoutThenWhole", {answering(408, ""), whole}, "", {1}},
      {"TooManyRequestsWaitsAsAsked",
       {answering(429, "slow down", {{"Retry-After", "7"}}), whole},
       "",
       {7}},
      {"RetryAfterIsCutToHalfAMinute",
       {answering(503, "", {{"retry-after", " 600 "}}), whole},
       "",
       {30}},
      {"ShorterRetryAfterKeepsOurPause",
       {answering(503, "", {{"Retry-After", "0"}}), answering(429, "", {{"Retry-After", "1"}}),
        whole},
       "",
       {1, 2}},
      {"RetryAfterAsADateIsNotHonoured",
       {answering(429, "", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}), whole},
       "",
       {1}},
      {"StallMidwayThenWhole", {stallsMidway, whole}, "", {1}},
      {"StallBeforeTheHeadThenWhole", {stallsBeforeHead, whole}, "", {1}},
      // Three retries at most; the last attempt's own message.
      {"AlwaysCut", {cutAfter(120)}, "transfer closed with 180 bytes remaining to read", {1, 2, 4}},
      {"AlwaysRefused", {failing("Connection refused", K::connectionLost)}, refused, {1, 2, 4}},
      {"AlwaysSilent", {stallsBeforeHead}, silent, {1, 2, 4}},
      {"AlwaysBusy", {answering(503, "  busy \n")}, "relay returned HTTP 503: busy", {1, 2, 4}},
      {"CutThenHTML", {cutAfter(10), html}, "relay chunk 2 returned HTML", {1}},
      // Failures that would only come again: the first is the last.
      {"NotFound", {answering(404, "gone"), whole}, "relay returned HTTP 404: gone", {}},
      {"Forbidden", {answering(403, ""), whole}, "relay returned HTTP 403: 403 Forbidden", {}},
      {"HTML", {html, whole}, "relay chunk 2 returned HTML", {}},
      {"WrongLength",
       {[](FakeReply& r) { r.declaredLength = 299; }, whole},
       "relay chunk 2 has an invalid size",
       {}},
      {"ShortWithoutLength",
       {[](FakeReply& r) {
          r.declareLength = false;
          --*r.generated;
        },
        whole},
       "download size mismatch: expected 300 bytes, received 299",
       {}},
      {"TotalSizeChanged",
       {[](FakeReply& r) { r.headers[1].second = "1"; }, whole},
       "relay chunk 2 metadata changed during download",
       {}},
      {"RedirectOutOfTheOrigin",
       {[](FakeReply& r) { r = redirectTo("https://elsewhere.example.com/"); }, whole},
       "chunk 2 failed: Get \"https://elsewhere.example.com/\": " +
           std::string(kRelayRedirectRefused),
       {}},
      {"CertificateRefused",
       {failing("SSL certificate problem: unable to get local issuer certificate",
                K::certificateRejected),
        whole},
       "chunk 2 failed: Get \"" + kSecondChunkURL +
           "\": SSL certificate problem: unable to get local issuer certificate",
       {}},
      {"UnknownTransportFailure",
       {failing("Unsupported protocol", K::other), whole},
       "chunk 2 failed: Get \"" + kSecondChunkURL + "\": Unsupported protocol",
       {}},
  };
}

class RelayChunkRetry : public ::testing::TestWithParam<RetryCase> {};

TEST_P(RelayChunkRetry, AsksAgainOnlyForWhatMayPass) {
  const auto& c = GetParam();
  std::mutex mu;
  int attempts = 0;
  auto https = std::make_shared<FakeHttps>([&](const std::string& url) {
    FakeReply r = goodChunk(chunkNumber(url), kShortSecond);
    if (chunkNumber(url) == 0) {
      r.fill = 'x';
      return r;
    }
    std::lock_guard lock(mu);
    c.attempts[std::min<std::size_t>(attempts++, c.attempts.size() - 1)](r);
    return r;
  });
  std::vector<support::Clock::duration> waited;
  RelayPatience patience;
  patience.stallLimit = kTestStall;
  patience.pause = [&](const support::Context&, support::Clock::duration d) {
    waited.push_back(d);
    return true;
  };
  // The second chunk as the file would hold it, written where each piece says.
  std::string second(300, '\0');
  std::vector<ChunkRetry> notices, resumed;
  std::vector<std::uint64_t> figures;
  DownloadEvents events;
  events.written = [&](std::uint64_t inFile, std::uint64_t) { figures.push_back(inFile); };
  events.retrying = [&](const ChunkRetry& r) { notices.push_back(r); };
  std::vector<std::size_t> resumedAt;  // where in `figures` each new attempt began
  events.resumed = [&](const ChunkRetry& r) {
    resumed.push_back(r);
    resumedAt.push_back(figures.size());
  };
  auto r = clientWith(https, kOrigin, kRelayRequestLimit, patience)
               ->downloadChunks(
                   support::Context::background(), "123456", kShortSecond,
                   [&](std::uint64_t offset, std::span<const char> piece) -> support::Status {
                     if (offset < static_cast<std::uint64_t>(kChunkSize)) return {};
                     auto at = offset - kChunkSize;
                     EXPECT_LE(at + piece.size(), second.size() + 1) << "written past the chunk";
                     second.replace(at, std::min(piece.size(), second.size() - at), piece.data(),
                                    std::min(piece.size(), second.size() - at));
                     return {};
                   },
                   events);

  if (c.error.empty()) {
    ASSERT_TRUE(r.has_value()) << r.error().text();
    std::string expected;
    for (std::uint64_t i = 0; i < 300; ++i) expected += testing::fakeGeneratedByte(kChunkSize + i);
    EXPECT_TRUE(second == expected) << "the chunk differs from the relay's";
    EXPECT_EQ(figures.back(), static_cast<std::uint64_t>(kShortSecond));
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
  }
  std::vector<support::Clock::duration> pauses;
  for (int p : c.pauses) pauses.push_back(std::chrono::seconds(p));
  EXPECT_EQ(waited, pauses);
  EXPECT_EQ(attempts, static_cast<int>(c.pauses.size()) + 1);
  ASSERT_EQ(notices.size(), c.pauses.size());
  EXPECT_EQ(resumed.size(), c.pauses.size());
  for (std::size_t i = 0; i < notices.size(); ++i) {
    EXPECT_EQ(notices[i].chunk, 2);
    EXPECT_EQ(notices[i].count, 2);
    EXPECT_EQ(notices[i].attempt, static_cast<int>(i) + 2);
    EXPECT_EQ(notices[i].pause, pauses[i]);
    EXPECT_EQ(retryingText(notices[i]), "Retrying chunk 2 of 2 from the Kestrova relay…");
  }
  // Every attempt of the second chunk is asked for with the download's one identifier.
  auto sent = https->sent();
  for (const auto& one : sent) EXPECT_EQ(one.headers, sent[0].headers);
  // A chunk fetched again counts from its start again, whatever the last attempt wrote.
  for (std::size_t at : resumedAt) {
    ASSERT_LT(at, figures.size());
    EXPECT_EQ(figures[at], static_cast<std::uint64_t>(kChunkSize));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RelayChunkRetry, ::testing::ValuesIn(retryCases()),
                         [](const auto& info) { return info.param.name; });

TEST(RelayChunkRetryLimits, EachChunkAttemptHasABoundThatGrowsWithItsSize) {
  // 120 s for the metadata; a chunk gets 60 s plus its length at 32 KiB/s.
  auto https = std::make_shared<FakeHttps>([](const std::string& url) {
    if (pathOf(url) == "/info/123456") return infoReply(R"({"sizeBytes":20971820})");
    FakeReply r = goodChunk(chunkNumber(url), kShortSecond);
    r.fill = 'x';
    return r;
  });
  testing::TempDir dir;
  std::ofstream(dir.file("relay.apk")).flush();
  auto c = newRelayClient(kOrigin, relayClient::httpsClient{https});
  ASSERT_TRUE(c);
  (void)(*c)->download(support::Context::background(), "123456", dir.file("relay.apk"));
  auto sent = https->sent();
  ASSERT_EQ(sent.size(), 3u);
  auto seconds = [](const FakeHttps::Sent& s) {
    return std::chrono::duration<double>(s.timeLeft.value_or(support::Clock::duration{})).count();
  };
  EXPECT_NEAR(seconds(sent[0]), 120.0, 1.0);
  EXPECT_NEAR(seconds(sent[1]), 60.0 + 20971520.0 / 32768.0, 1.0);  // 700 s for 20 MiB
  EXPECT_NEAR(seconds(sent[2]), 60.0 + 300.0 / 32768.0, 1.0);
}

TEST(RelayChunkRetryLimits, AChunkThatOutlivesItsBoundIsNotAskedForAgain) {
  auto https = std::make_shared<FakeHttps>([](const std::string&) {
    FakeReply r = goodChunk(0, 300);
    r.hangAfter = 10;
    return r;
  });
  RelayPatience patience = noWaiting();
  patience.chunkAllowance = std::chrono::milliseconds(50);
  patience.chunkFloorRate = 1'000'000'000;
  CountingWriter out;
  auto r = clientWith(https, kOrigin, kRelayRequestLimit, patience)
               ->downloadChunks(support::Context::background(), "123456", 300, out.writer());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "context deadline exceeded");
  EXPECT_EQ(https->sent().size(), 1u);
}

TEST(RelayChunkRetryLimits, ShutdownEndsTheWaitBetweenAttemptsAtOnce) {
  auto https = std::make_shared<FakeHttps>([](const std::string&) {
    FakeReply r = notFound("busy");
    r.status = 503;
    return r;
  });
  RelayPatience patience;  // the bridge's own waiting, with long pauses
  patience.retryPauses = {std::chrono::seconds(60), std::chrono::seconds(60),
                          std::chrono::seconds(60)};
  auto c = clientWith(https, kOrigin, kRelayRequestLimit, patience);
  auto ctx = support::withCancel(support::Context::background());
  std::optional<ChunkRetry> waiting;
  std::mutex mu;
  std::condition_variable cv;
  DownloadEvents events;
  events.retrying = [&](const ChunkRetry& r) {
    std::lock_guard lock(mu);
    waiting = r;
    cv.notify_all();
  };
  CountingWriter out;
  auto running = std::async(std::launch::async, [&] {
    return c->downloadChunks(ctx, "123456", 100, out.writer(), events);
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return waiting.has_value(); }));
  }
  ctx.cancel();
  ASSERT_EQ(running.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "the wait outlasted the shutdown";
  auto r = running.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "context canceled");
  EXPECT_EQ(r.error().kind(), support::ErrorKind::canceled);
  EXPECT_EQ(https->sent().size(), 1u);
}

// --- the whole download ----------------------------------------------------------------

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(RelayDownload, WritesTheAPKAndReturnsItsMetadata) {
  auto https = std::make_shared<FakeHttps>([](const std::string& url) {
    if (pathOf(url) == "/v1/info/654321") return infoReply(R"({"appName":"Demo","sizeBytes":300})");
    return goodChunk(chunkNumber(url), 300);
  });
  testing::TempDir dir;
  std::ofstream(dir.file("relay.apk")) << std::string(1000, 'z');  // truncated on open
  auto r = clientWith(https, "https://relay.example.com/v1/")
               ->download(support::Context::background(), "654321", dir.file("relay.apk"));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->AppName, "Demo");
  EXPECT_EQ(r->SizeBytes, 300);
  std::string expected;
  for (int i = 0; i < 300; ++i) expected += testing::fakeGeneratedByte(i);
  EXPECT_EQ(readFile(dir.file("relay.apk")), expected);
  auto sent = https->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].url, "https://relay.example.com/v1/info/654321");
  EXPECT_TRUE(sent[0].headers.empty());
  EXPECT_EQ(sent[1].url, "https://relay.example.com/v1/download/654321/chunk/0");
}

// The file holds the APK once, however many attempts a chunk took; an attempt that brings
// other bytes than the one before it, over bytes a reader may have taken, fails instead.
TEST(RelayDownload, AChunkFetchedAgainIsWrittenOverItsFirstAttempt) {
  struct Case {
    const char* name;
    Attempt second;
    std::string error;
  };
  const Case cases[] = {
      {"same bytes", whole, ""},
      {"other bytes", [](FakeReply& r) { r.fill = 'z'; },
       "relay chunk 1 changed when it was fetched again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int attempts = 0;
    auto https = std::make_shared<FakeHttps>([&](const std::string& url) {
      if (pathOf(url) == "/info/123456") return infoReply(R"({"sizeBytes":300})");
      FakeReply r = goodChunk(0, 300);
      (attempts++ == 0 ? cutAfter(100) : c.second)(r);
      return r;
    });
    testing::TempDir dir;
    std::ofstream(dir.file("relay.apk")).flush();
    auto r = clientWith(https)->download(support::Context::background(), "123456",
                                         dir.file("relay.apk"));
    EXPECT_EQ(attempts, 2);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      std::string expected;
      for (int i = 0; i < 300; ++i) expected += testing::fakeGeneratedByte(i);
      EXPECT_EQ(readFile(dir.file("relay.apk")), expected);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.error);
      EXPECT_EQ(r.error().kind(), support::ErrorKind::relayBadReply);
    }
  }
}

TEST(RelayDownload, RefusesAFileThatIsNotAZip) {
  auto https = std::make_shared<FakeHttps>([](const std::string& url) {
    if (pathOf(url) == "/info/123456") return infoReply(R"({"sizeBytes":8})");
    FakeReply r;
    r.body = std::string(
        "MZ\x90\x00"
        "abcd",
        8);
    return r;
  });
  testing::TempDir dir;
  std::ofstream(dir.file("relay.apk")).flush();
  auto r =
      clientWith(https)->download(support::Context::background(), "123456", dir.file("relay.apk"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "download is not a valid APK/ZIP file");
}

TEST(RelayDownload, NeedsTheFileToExistAndAValidCode) {
  auto https = std::make_shared<FakeHttps>([](const std::string& url) {
    if (pathOf(url) == "/info/123456") return infoReply(R"({"sizeBytes":8})");
    return goodChunk(0, 8);
  });
  testing::TempDir dir;
  auto c = clientWith(https);
  auto missing = c->download(support::Context::background(), "123456", dir.file("relay.apk"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.file("relay.apk")));
  EXPECT_EQ(https->sent().size(), 1u);

  auto badCode = c->download(support::Context::background(), "12345", dir.file("relay.apk"));
  ASSERT_FALSE(badCode.has_value());
  EXPECT_EQ(badCode.error().text(), kRelayCodeInvalid);
  EXPECT_EQ(https->sent().size(), 1u);
}

}  // namespace
}  // namespace kestrova::sources
