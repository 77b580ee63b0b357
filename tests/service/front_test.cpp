/*
 * Drives the request front built by routes through its checks: the Host check, security and
 * isolation headers, the Origin and CSRF-token guard, path cleaning with redirects, and the routes
 * for the page, its two files, status and health. FrontTest builds one bridge holding kToken and
 * an Endpoints set in which only runShell is filled. runShell records that it ran and answers 299,
 * so a 299 shows the guard let the request through. Requests are passed straight into the handler
 * with a background context and an empty body, with no socket involved. Separate tests cover
 * shutdown waiting on requests in progress, renderPage and cleanPath.
 */
#include "service/front.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "service/app.hpp"

namespace kestrova::service {
namespace {

// Varied characters: a token that differs from it at any one position is a different text.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The policy every reply past the host check carries: the page's own files only, nothing
// inline.
const std::string kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; form-action 'self'; "
    "frame-ancestors 'none'";

// The token with the byte at i changed.
std::string changedAt(std::size_t i) {
  // Flips the low bit of the byte at i. For the digits and lowercase letters in kToken this gives
  // another printable character, for example '0' becomes '1', so the copy has the same length and
  // differs only at that position.
  std::string t = kToken;
  t[i] ^= 1;
  return t;
}

// A file of the page as the source tree holds it: what the bridge must serve, byte for byte.
std::string webFile(const std::string& name) {
  // Reads the file from the web directory next to the tests' source directory, in binary mode so
  // line endings compare as stored. A file that cannot be opened yields an empty string, which the
  // page table rejects before comparing.
  std::ifstream in(std::string(KESTROVA_TESTS_SOURCE_DIR) + "/../web/" + name, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Every reply past the host check keeps other sites' windows and pages away from it.
void expectIsolation(const Reply& reply) {
  EXPECT_EQ(reply.header("Cross-Origin-Opener-Policy"), "same-origin");
  EXPECT_EQ(reply.header("Cross-Origin-Resource-Policy"), "same-origin");
}

// Pairs the status with the whole reply, so the tables can check headers and body as well.
struct Exchange {
  int status;
  Reply reply;
};

class FrontTest : public ::testing::Test {
 protected:
  // Every guarded request in these tests must carry this same kToken.
  app bridge{"", kToken, nullptr};
  bool apiCalled = false;
  // Only runShell is wired. The other endpoints are left empty.
  Handler front = routes(bridge, Endpoints{.installUpload = {},
                                           .installCode = {},
                                           .runShell =
                                               [this](Request&, Reply& r) {
                                                 apiCalled = true;
                                                 r.status = 299;
                                               },
                                           .scanADB = {}});

  // Builds a Request with a background context and an empty body reader, runs it through front
  // synchronously, and returns the status together with the reply.
  Exchange send(std::string method, std::string target, Headers headers) {
    Request req(std::move(method), std::move(target), std::move(headers),
                support::Context::background(), std::make_shared<support::StringReader>(""));
    Reply reply;
    front(req, reply);
    return {reply.status, reply};
  }
};

TEST_F(FrontTest, HostTable) {
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"localhost:8765", 200},
      {"LOCALHOST:8765", 200},
      {"127.0.0.1:8765", 200},
      {"localhost", 400},
      {"127.0.0.1:80", 400},
      {"127.0.0.1:08765", 400},
      {"[::1]:8765", 400},
      {"0.0.0.0:8765", 400},
      {"evil.example:8765", 400},
      {"localhost.:8765", 400},
      {"2130706433:8765", 400},
      {"0x7f000001:8765", 400},
      {"", 400},
      {"127.0.0.1:8765:1", 400},
  };
  for (const auto& c : cases) {
    auto ex = send("GET", "/health", {{"Host", c.host}});
    EXPECT_EQ(ex.status, c.status) << c.host;
    // A refused host gets the bare 400 with only nosniff. The frame, content-security and
    // isolation headers are added only once the host passes.
    if (c.status == 400) {
      EXPECT_EQ(ex.reply.body, "unexpected Host header\n");
      EXPECT_FALSE(ex.reply.header("X-Frame-Options"))
          << "no security headers before the host passes";
      EXPECT_FALSE(ex.reply.header("Content-Security-Policy"));
      EXPECT_FALSE(ex.reply.header("Cross-Origin-Opener-Policy"));
      EXPECT_FALSE(ex.reply.header("Cross-Origin-Resource-Policy"));
      EXPECT_EQ(ex.reply.header("X-Content-Type-Options"), "nosniff");
    } else {
      expectIsolation(ex.reply);
    }
  }
}

// With an absolute target, the host inside the target is what counts and the Host header is
// ignored. A foreign host in the target fails even with a good header, and a good target passes
// with a bad header.
TEST_F(FrontTest, AbsoluteTargetNamesTheHost) {
  EXPECT_EQ(send("GET", "http://evil.example:8765/health", {{"Host", "127.0.0.1:8765"}}).status,
            400);
  EXPECT_EQ(send("GET", "http://localhost:8765/health", {{"Host", "evil:1"}}).status, 200);
}

TEST_F(FrontTest, OriginAndTokenTable) {
  const std::string host = "127.0.0.1:8765";
  std::string shortToken = kToken.substr(1);
  struct Case {
    std::string method;
    std::optional<std::string> origin;
    std::optional<std::string> token;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "http://evil.example", std::nullopt, 299, ""},
      {"HEAD", "null", std::nullopt, 299, ""},
      {"POST", std::nullopt, kToken, 299, ""},
      {"POST", "http://127.0.0.1:8765", kToken, 299, ""},
      {"POST", "", kToken, 299, ""},
      {"POST", "http://localhost:8765", kToken, 403, "cross-origin request rejected\n"},
      {"POST", "null", kToken, 403, "cross-origin request rejected\n"},
      {"POST", "http://127.0.0.1:8765/", kToken, 403, "cross-origin request rejected\n"},
      {"POST", "https://127.0.0.1:8765", kToken, 403, "cross-origin request rejected\n"},
      {"OPTIONS", "http://evil.example", std::nullopt, 403, "cross-origin request rejected\n"},
      {"POST", "http://127.0.0.1:8765", std::nullopt, 403, "invalid CSRF token\n"},
      {"POST", "http://127.0.0.1:8765", "", 403, "invalid CSRF token\n"},
      {"POST", "http://127.0.0.1:8765", shortToken, 403, "invalid CSRF token\n"},
      {"POST", "http://127.0.0.1:8765", changedAt(0), 403, "invalid CSRF token\n"},
      {"POST", "http://127.0.0.1:8765", changedAt(31), 403, "invalid CSRF token\n"},
      {"POST", "http://127.0.0.1:8765", changedAt(40), 403, "invalid CSRF token\n"},
      {"POST", "http://127.0.0.1:8765", changedAt(63), 403, "invalid CSRF token\n"},
      {"POST", "http://127.0.0.1:8765", kToken.substr(0, 63), 403, "invalid CSRF token\n"},
      {"POST", "http://127.0.0.1:8765", kToken + "0", 403, "invalid CSRF token\n"},
      {"post", std::nullopt, std::nullopt, 403, "invalid CSRF token\n"},
      {"get", std::nullopt, kToken, 299, ""},
  };
  for (const auto& c : cases) {
    Headers h{{"Host", host}};
    if (c.origin) h.emplace_back("Origin", *c.origin);
    if (c.token) h.emplace_back("X-CSRF-Token", *c.token);
    // Reset for each row, so a refused request that still called the handler would show up.
    apiCalled = false;
    auto ex = send(c.method, "/api/adb/shell", h);
    EXPECT_EQ(ex.status, c.status)
        << c.method << " " << c.origin.value_or("-") << " " << c.token.value_or("-");
    // Rows with a body are refusals. They must not reach the handler, and they carry the frame and
    // content-security headers. Isolation headers are expected on every row, passed or refused.
    if (!c.body.empty()) {
      EXPECT_EQ(ex.reply.body, c.body);
      EXPECT_FALSE(apiCalled);
      EXPECT_EQ(ex.reply.header("X-Frame-Options"), "DENY");
      EXPECT_EQ(ex.reply.header("Content-Security-Policy"), kPolicy);
    }
    expectIsolation(ex.reply);
  }
}

// Paths with empty, dot or dot-dot segments get a 301 to their cleaned form, with the query kept.
// Otherwise only exact paths match; a trailing slash, an extra segment, another letter case, a
// directory prefix or an extra suffix gives 404. Percent-encoded forms of a path's characters are
// served like the plain path.
TEST_F(FrontTest, MultiplexerTable) {
  struct Case {
    std::string target;
    int status;
    std::string location;
  } cases[] = {
      {"/api//status", 301, "/api/status"},
      {"/api/./status", 301, "/api/status"},
      {"/api/x/../status?a=1&b=2", 301, "/api/status?a=1&b=2"},
      {"//", 301, "/"},
      {"/api/status/", 404, ""},
      {"/api/status/x", 404, ""},
      {"/index.html", 404, ""},
      {"/favicon.ico", 404, ""},
      {"/api/%73tatus", 200, ""},
      {"/", 200, ""},
      {"/bridge.css", 200, ""},
      {"/bridge.js?v=2", 200, ""},
      {"/bridge%2Ecss", 200, ""},
      {"//bridge.css", 301, "/bridge.css"},
      {"/x/../bridge.js?v=2", 301, "/bridge.js?v=2"},
      {"/bridge.css/", 404, ""},
      {"/bridge.js/x", 404, ""},
      {"/Bridge.css", 404, ""},
      {"/web/bridge.css", 404, ""},
      {"/bridge.css.map", 404, ""},
  };
  for (const auto& c : cases) {
    auto ex = send("GET", c.target, {{"Host", "localhost:8765"}});
    EXPECT_EQ(ex.status, c.status) << c.target;
    if (!c.location.empty()) EXPECT_EQ(ex.reply.header("Location"), c.location) << c.target;
    // Every reply here, redirects and 404s included, carries the full policy.
    EXPECT_EQ(ex.reply.header("Content-Security-Policy"), kPolicy) << c.target;
    expectIsolation(ex.reply);
    if (c.status == 404) EXPECT_EQ(ex.reply.body, "404 page not found\n");
  }
}

// /api/status answers a POST that has the token and no Origin with the idle record as JSON. Health
// reports availability and engine as follows: a path with no engine gives platform-tools, a named
// engine wins over the path, and no path with none reports adb unavailable.
TEST_F(FrontTest, StatusAndHealthBytes) {
  auto status = send("POST", "/api/status", {{"Host", "127.0.0.1:8765"}, {"X-CSRF-Token", kToken}});
  EXPECT_EQ(status.reply.body,
            "{\"state\":\"disconnected\",\"message\":\"Ready to connect.\",\"operation\":\"none\","
            "\"step\":\"idle\"}\n");
  EXPECT_EQ(status.reply.header("Content-Type"), "application/json");
  auto health = send("GET", "/health", {{"Host", "127.0.0.1:8765"}});
  EXPECT_EQ(health.reply.body, "{\"adbAvailable\":false,\"adbEngine\":\"none\",\"ok\":true}\n");
  struct Case {
    std::string adbPath, engine, body;
  };
  for (const auto& c : std::vector<Case>{
           {"/usr/bin/adb", "",
            "{\"adbAvailable\":true,\"adbEngine\":\"platform-tools\",\"ok\":true}\n"},
           {"", "built-in", "{\"adbAvailable\":true,\"adbEngine\":\"built-in\",\"ok\":true}\n"},
           {"/usr/bin/adb", "built-in",
            "{\"adbAvailable\":true,\"adbEngine\":\"built-in\",\"ok\":true}\n"},
           {"", "none", "{\"adbAvailable\":false,\"adbEngine\":\"none\",\"ok\":true}\n"},
       }) {
    // Each case builds its own bridge from the adb path and engine, then calls health directly
    // without going through the front.
    app served{c.adbPath, kToken, nullptr, c.engine};
    Request req("GET", "/health", {}, support::Context::background(),
                std::make_shared<support::StringReader>(""));
    Reply reply;
    service::health(served, req, reply);
    EXPECT_EQ(reply.body, c.body) << c.adbPath << " " << c.engine;
  }
}

TEST_F(FrontTest, StatusMessageMarkupIsEscaped) {
  bridge.finish("actionable_failure", "<b>&</b> \xE2\x80\xA6");
  auto ex = send("GET", "/api/status", {{"Host", "127.0.0.1:8765"}});
  EXPECT_EQ(ex.reply.body,
            "{\"state\":\"actionable_failure\",\"message\":\"\\u003cb\\u003e\\u0026\\u003c/"
            "b\\u003e \xE2\x80\xA6\",\"operation\":\"none\",\"step\":\"done\"}\n");
}

// The page and its two files, each from its exact path with its own type, for every method
// the guard lets through (the server drops the body of a HEAD reply); the rest need the token.
TEST_F(FrontTest, PageAndItsFilesTable) {
  // The expected page is index.html with its placeholder replaced by kToken. kToken holds only
  // characters that renderPage leaves unescaped, so a plain replace matches the rendered page.
  std::string page = webFile("index.html");
  auto placeholder = page.find("{{.CSRF}}");
  ASSERT_NE(placeholder, std::string::npos);
  page.replace(placeholder, std::string_view("{{.CSRF}}").size(), kToken);
  struct Case {
    std::string target, contentType, body;
    std::optional<std::string> cacheControl;
  } cases[] = {
      {"/", "text/html; charset=utf-8", page, "no-store"},
      {"/bridge.css", "text/css; charset=utf-8", webFile("bridge.css"), "no-cache"},
      {"/bridge.js", "text/javascript; charset=utf-8", webFile("bridge.js"), "no-cache"},
  };
  const Headers withToken{{"Host", "127.0.0.1:8765"}, {"X-CSRF-Token", kToken}};
  for (const auto& c : cases) {
    ASSERT_FALSE(c.body.empty()) << c.target;
    // GET, HEAD, POST and PUT with the token all get the file. Even for HEAD, the front's reply
    // must hold the full body.
    for (std::string method : {"GET", "HEAD", "POST", "PUT"}) {
      SCOPED_TRACE(method + " " + c.target);
      auto ex = send(method, c.target, withToken);
      EXPECT_EQ(ex.status, 200);
      EXPECT_EQ(ex.reply.header("Content-Type"), c.contentType);
      // The page is marked no-store and the two files no-cache.
      EXPECT_EQ(ex.reply.header("Cache-Control"), c.cacheControl);
      EXPECT_EQ(ex.reply.header("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(ex.reply.header("Content-Security-Policy"), kPolicy);
      // Compared with EXPECT_TRUE, so a mismatch does not print both whole files.
      EXPECT_TRUE(ex.reply.body == c.body) << "the served bytes differ from web/";
    }
    // Without the token, a POST for any of these paths is refused, even with no Origin header.
    auto refused = send("POST", c.target, {{"Host", "127.0.0.1:8765"}});
    EXPECT_EQ(refused.status, 403) << c.target;
    EXPECT_EQ(refused.reply.body, "invalid CSRF token\n") << c.target;
  }
  // The page's script reads the token back from this exact tag when it looks for a restart.
  auto ex = send("GET", "/", withToken);
  EXPECT_NE(ex.reply.body.find("<meta name=\"csrf-token\" content=\"" + kToken + "\">"),
            std::string::npos);
  // No template action of any kind remains in the served page.
  EXPECT_EQ(ex.reply.body.find("{{"), std::string::npos);
}

// Shutdown waits for the requests inside the front (waitForCleanup): a request counts from
// before the guard until its handler has returned.
TEST(FrontShutdown, WaitsForARequestInProgress) {
  // The handler records reqWG's count from inside itself, then blocks until released, so the
  // request is held inside the front while waitForCleanup runs.
  app bridge{"", kToken, nullptr};
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<int> countedInside{-1};
  std::atomic<bool> handlerReturned{false};
  Handler front = routes(bridge, Endpoints{.installUpload = {},
                                           .installCode = {},
                                           .runShell =
                                               [&](Request&, Reply& r) {
                                                 countedInside = bridge.reqWG.count();
                                                 entered.set_value();
                                                 release.get_future().wait();
                                                 r.status = 200;
                                                 handlerReturned = true;
                                               },
                                           .scanADB = {}});
  std::thread request([&] {
    Request req(
        "POST", "/api/adb/shell",
        {{"Host", "127.0.0.1:8765"}, {"Origin", "http://127.0.0.1:8765"}, {"X-CSRF-Token", kToken}},
        support::Context::background(), std::make_shared<support::StringReader>("{}"));
    Reply reply;
    front(req, reply);
  });
  entered.get_future().wait();
  // The single request is counted while its handler runs.
  EXPECT_EQ(countedInside, 1);
  // waitForCleanup runs on its own thread and reports whether the handler had returned by the time
  // it came back.
  auto cleanedUp = std::async(std::launch::async, [&] {
    bridge.waitForCleanup();
    return handlerReturned.load();
  });
  // Cannot return while the request is inside; given time to do so wrongly, it must not.
  EXPECT_EQ(cleanedUp.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(cleanedUp.get()) << "waitForCleanup returned before the request ended";
  // Once the request thread has ended, reqWG is back to zero.
  request.join();
  EXPECT_EQ(bridge.reqWG.count(), 0);
}

// The token is escaped for an HTML attribute: the double quote and apostrophe as numeric entities,
// the less-than and ampersand as named ones. Any template action other than {{.CSRF}} makes
// renderPage fail.
TEST(RenderPage, EscapesForAnAttributeAndRefusesOtherActions) {
  auto page = renderPage("<meta content=\"{{.CSRF}}\">", "a\"<&'b");
  ASSERT_TRUE(page);
  EXPECT_EQ(*page, "<meta content=\"a&#34;&lt;&amp;&#39;b\">");
  EXPECT_FALSE(renderPage("<p>{{.Other}}</p>", "x"));
}

// cleanPath collapses doubled slashes but keeps a trailing slash. A dot-dot past the root stops at
// the root, and a final dot-dot drops the last segment without adding a slash.
TEST(CleanPath, KeepsTrailingSlash) {
  EXPECT_EQ(cleanPath("/a//b/"), "/a/b/");
  EXPECT_EQ(cleanPath("/../.."), "/");
  EXPECT_EQ(cleanPath("/a/b/.."), "/a");
  EXPECT_EQ(cleanPath("/"), "/");
}

}  // namespace
}  // namespace kestrova::service
