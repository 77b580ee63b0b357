// What a DNS-rebinding page or a foreign site can make a browser send to the bridge, sent
// to the real binary: each is refused by the guard with its own answer, before any
// handler runs, and none of them reveals the token or touches the operation slot.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/harness.hpp"

namespace kestrova::e2e {
namespace {

using testing::buildRequest;
using testing::RawResponse;

constexpr char kUnexpectedHost[] = "unexpected Host header\n";
constexpr char kCrossOrigin[] = "cross-origin request rejected\n";
constexpr char kInvalidToken[] = "invalid CSRF token\n";
constexpr char kPageOrigin[] = "http://127.0.0.1:8765";
constexpr char kReady[] =
    "{\"state\":\"disconnected\",\"message\":\"Ready to connect.\",\"operation\":\"none\","
    "\"step\":\"idle\"}\n";

class Rebinding : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bridge.waitReady()) << bridge.log(); }

  RawResponse send(const std::string& bytes) {
    auto r = bridge.send(bytes);
    EXPECT_TRUE(r.has_value());
    return r.value_or(RawResponse{});
  }

  // The status record and the slot are untouched: the page's view is still the first one.
  void expectNothingStarted() {
    auto status = bridge.get("/api/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->body, kReady);
  }

  Netns ns;
  Sandbox box;
  Bridge bridge{ns, box};
};

// Host names a rebinding page reaches the bridge under, or that name loopback in a form
// the rules do not take. The guard answers 400 before it sets its security headers.
TEST_F(Rebinding, ForeignAndDisguisedHostsGet400WithoutThePage) {
  const std::string token = bridge.token();
  ASSERT_EQ(token.size(), 64u);
  const std::vector<std::string> hosts = {
      "evil.example:8765",  // the rebinding page's own name
      "localhost.:8765",    // the fully qualified spelling
      "2130706433:8765",    // 127.0.0.1 as one decimal number
      "0x7f000001:8765",    // ... as one hexadecimal number
      "0177.0.0.1:8765",    // ... with an octal first part
      "127.1:8765",         // ... shortened
      "[::1]:8765",         // IPv6 loopback
      "[::ffff:127.0.0.1]:8765",
      "127.0.0.1",     // no port
      "127.0.0.1:80",  // another port
      "localhost:08765",
  };
  for (const auto& host : hosts) {
    SCOPED_TRACE(host);
    for (const std::string path : {"/", "/api/status"}) {
      auto r = send(buildRequest("GET", path, {}, "", host));
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, kUnexpectedHost);
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_FALSE(r.header("X-Frame-Options"));
      EXPECT_FALSE(r.header("Content-Security-Policy"));
      EXPECT_EQ(r.body.find(token), std::string::npos);
    }
    // A page on that name that knows the token and sends its own origin is refused by the
    // host test all the same.
    auto post = send(buildRequest("POST", "/api/adb/scan",
                                  {{"Origin", "http://" + host},
                                   {"X-CSRF-Token", token},
                                   {"Content-Type", "application/json"}},
                                  "{}", host));
    EXPECT_EQ(post.status, 400);
    EXPECT_EQ(post.body, kUnexpectedHost);
  }
  // A request line with an absolute target names the host itself, and that name counts.
  auto absolute = send(buildRequest("GET", "http://evil.example:8765/", {}, "", "127.0.0.1:8765"));
  EXPECT_EQ(absolute.status, 400);
  EXPECT_EQ(absolute.body, kUnexpectedHost);
  expectNothingStarted();
}

// A foreign site's requests carry its Origin (or "null" from sandboxed frames and some
// redirects); a preflight is refused like any other method that is not GET or HEAD.
TEST_F(Rebinding, ForeignOriginsAndMissingTokensGet403) {
  const std::string token = bridge.token();
  ASSERT_EQ(token.size(), 64u);
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* body;
  };
  const std::vector<Case> cases = {
      {"POST", {{"Origin", "null"}, {"X-CSRF-Token", token}}, kCrossOrigin},
      {"POST", {{"Origin", "http://evil.example:8765"}, {"X-CSRF-Token", token}}, kCrossOrigin},
      {"POST", {{"Origin", "http://localhost:8765"}, {"X-CSRF-Token", token}}, kCrossOrigin},
      {"POST", {{"Origin", "http://127.0.0.1:8765/"}, {"X-CSRF-Token", token}}, kCrossOrigin},
      {"POST", {{"Origin", "https://127.0.0.1:8765"}, {"X-CSRF-Token", token}}, kCrossOrigin},
      {"OPTIONS",
       {{"Origin", "https://evil.example"},
        {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Headers", "x-csrf-token"}},
       kCrossOrigin},
      // The origin test comes first: a foreign origin without a token hears about its origin.
      {"POST", {{"Origin", "https://evil.example"}}, kCrossOrigin},
      // A same-origin or origin-less request still needs the token.
      {"POST", {{"Origin", kPageOrigin}}, kInvalidToken},
      {"POST", {}, kInvalidToken},
      {"POST", {{"Origin", kPageOrigin}, {"X-CSRF-Token", token.substr(1)}}, kInvalidToken},
      {"post", {{"Origin", kPageOrigin}}, kInvalidToken},
  };
  for (const std::string path : {"/api/adb/scan", "/api/install/code", "/"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(path + " " + c.method + " " +
                   (c.headers.empty() ? std::string("(no origin)") : c.headers[0].second));
      auto headers = c.headers;
      headers.emplace_back("Content-Type", "application/json");
      auto r = send(buildRequest(c.method, path, headers, "{\"host\":\"10.0.0.1\"}"));
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.body, c.body);
      // Past the host test the security headers are on every answer.
      EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
      EXPECT_TRUE(r.header("Content-Security-Policy"));
      EXPECT_FALSE(r.header("Access-Control-Allow-Origin"));
    }
  }
  expectNothingStarted();

  // The same request from the page itself passes the guard.
  auto own = send(buildRequest("POST", "/api/status",
                               {{"Origin", kPageOrigin}, {"X-CSRF-Token", token}}, "{}"));
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.body, kReady);
}

// GET and HEAD need no origin or token once the host passes, from any site: they change
// nothing, and the page they return is no use to a site that cannot read it.
TEST_F(Rebinding, ReadsFromAnyOriginPassOnTheBridgesOwnNames) {
  for (const std::string host : {"127.0.0.1:8765", "localhost:8765", "LocalHost:8765"}) {
    SCOPED_TRACE(host);
    auto r =
        send(buildRequest("GET", "/api/status", {{"Origin", "https://evil.example"}}, "", host));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kReady);
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
  }
}

}  // namespace
}  // namespace kestrova::e2e
