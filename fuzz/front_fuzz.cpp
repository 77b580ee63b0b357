// Raw HTTP bytes through the same Beast parser settings the server uses, then the request
// front (tracking, guard, multiplexer) and the real endpoint handlers, without sockets.
// Requests are read one after another while the connection would stay open, as a client
// pipelining on one keep-alive connection would send them.
//
// Checked for every request: the guard answers exactly as its rules say (a host other
// than localhost or 127.0.0.1 on port 8765 gets 400 without the security headers; any
// other method than GET and HEAD needs the page's Origin, if one is sent, and the token),
// every request leaves the tracking count at zero, and after the input no operation is
// running and nothing is left in the temporary folder.

#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "fakes/fake_engine.hpp"
#include "fakes/fake_https.hpp"
#include "fuzz_check.hpp"
#include "network/address.hpp"
#include "network/scan.hpp"
#include "platform/files.hpp"
#include "service/app.hpp"
#include "service/endpoints.hpp"
#include "service/front.hpp"
#include "service/http.hpp"
#include "service/server.hpp"
#include "sources/relay.hpp"
#include "sources/relay_install.hpp"
#include "sources/upload.hpp"
#include "support/text.hpp"

using namespace kestrova;
namespace fs = std::filesystem;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr std::string_view kToken =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::size_t kMaxRequests = 16;

using Parser = http::request_parser<http::buffer_body>;

std::string tempRoot;

struct Bridge {
  // The endpoints as the bridge binds them, with a fake engine standing in for the TV (no
  // process, no socket) and a scan that finds no interfaces and dials nothing.
  service::app main{"/nonexistent/adb", std::string(kToken), relay()};
  testing::FakeEngine engine;
  service::Handler front;

  Bridge() {
    service::DeviceSeams seams;
    seams.engine = &engine;
    seams.scan.interfaces = []() -> support::Result<std::vector<platform::NetInterface>> {
      return support::fail("no interfaces while fuzzing");
    };
    seams.scan.dial = [](const support::Context&,
                         const support::IPv4Endpoint&) -> support::Result<platform::TcpConnection> {
      return support::fail("no dialling");
    };
    front = service::routes(main, service::bridgeEndpoints(main, seams));
  }

  static std::shared_ptr<const sources::relayClient> relay() {
    auto https = std::make_shared<testing::FakeHttps>([](const std::string&) {
      testing::FakeReply r;
      r.failBeforeHead = "no relay while fuzzing";
      return r;
    });
    return *sources::newRelayClient("https://relay.example", {https});
  }
};

Bridge& bridge() {
  static Bridge b;
  return b;
}

// The request body as the server hands it to a handler: bytes pulled through the parser,
// chunked framing removed, "unexpected EOF" when the input ends first.
class ParserBody : public support::Reader {
 public:
  ParserBody(Parser& parser, std::string_view& input) : parser_(parser), input_(input) {}

  support::Result<std::size_t> read(std::span<char> buf) override {
    if (buf.empty() || parser_.is_done()) return 0;
    for (;;) {
      bool atEnd = input_.empty();
      auto& body = parser_.get().body();
      body.data = buf.data();
      body.size = buf.size();
      error_code ec;
      std::size_t used = 0;
      if (input_.empty()) {
        parser_.put_eof(ec);
      } else {
        used = parser_.put(boost::asio::buffer(input_.data(), input_.size()), ec);
        input_.remove_prefix(used);
      }
      if (ec == http::error::need_buffer) ec = {};
      std::size_t got = buf.size() - parser_.get().body().size;
      if (ec == http::error::need_more) {
        if (got > 0) return got;
        if (used == 0) input_ = {};  // nothing more will come: the next round is the end
        continue;
      }
      if (ec == http::error::partial_message) return support::fail("unexpected EOF");
      if (ec) return support::fail(ec.message());
      if (got > 0) return got;
      if (parser_.is_done()) return 0;
      if (atEnd) return support::fail("unexpected EOF");
    }
  }

 private:
  Parser& parser_;
  std::string_view& input_;
};

bool hostPasses(std::string_view host) {
  auto lower = support::asciiLower(host);
  return lower == "localhost:8765" || host == "127.0.0.1:8765" || lower == "[localhost]:8765" ||
         host == "[127.0.0.1]:8765";
}

bool hasSecurityHeaders(const service::Reply& r) {
  return r.header("X-Frame-Options") == "DENY" && r.header("Content-Security-Policy").has_value() &&
         r.header("X-Content-Type-Options") == "nosniff";
}

void checkGuard(const service::Request& q, const service::Reply& r) {
  if (!hostPasses(q.host())) {
    FUZZ_CHECK(r.status == 400 && r.body == "unexpected Host header\n" &&
                   !r.header("X-Frame-Options") && !r.header("Content-Security-Policy"),
               "foreign host \"" + q.host() + "\" got " + std::to_string(r.status) + " " + r.body);
    return;
  }
  FUZZ_CHECK(hasSecurityHeaders(r), "reply without the security headers");
  FUZZ_CHECK(r.body != "unexpected Host header\n", "good host refused: " + q.host());
  if (q.method() == "GET" || q.method() == "HEAD") {
    FUZZ_CHECK(r.status != 403, "GET refused by the guard");
    return;
  }
  auto origin = q.header("Origin").value_or("");
  bool originOK = origin.empty() || origin == "http://" + q.host();
  bool tokenOK = q.header("X-CSRF-Token").value_or("") == kToken;
  if (!originOK) {
    FUZZ_CHECK(r.status == 403 && r.body == "cross-origin request rejected\n",
               "foreign origin \"" + origin + "\" got " + std::to_string(r.status));
  } else if (!tokenOK) {
    FUZZ_CHECK(r.status == 403 && r.body == "invalid CSRF token\n",
               "bad token got " + std::to_string(r.status));
  } else {
    FUZZ_CHECK(r.status != 403, "a good request refused: " + r.body);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tempRoot = (fs::temp_directory_path() / ("front-fuzz-" + std::to_string(::getpid()))).string();
  fs::create_directories(tempRoot);
  ::setenv("TMPDIR", tempRoot.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bridge& b = bridge();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  service::ServerSettings settings;
  for (std::size_t n = 0; n < kMaxRequests; ++n) {
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(settings.maxHeaderBytes + settings.headerGrace));
    parser.body_limit(boost::none);
    error_code ec;
    // The header, as the server reads it: everything that has arrived is offered.
    while (!parser.is_header_done()) {
      if (input.empty()) return 0;  // the client stopped: no reply
      std::size_t used = parser.put(boost::asio::buffer(input.data(), input.size()), ec);
      input.remove_prefix(used);
      if (ec == http::error::need_more) {
        if (used == 0) return 0;  // the header never completes
        ec = {};
        continue;
      }
      if (ec) return 0;  // the server answers 400 or 431 itself and closes
    }

    auto& msg = parser.get();
    service::Headers headers;
    for (const auto& f : msg)
      headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    auto body = std::make_shared<ParserBody>(parser, input);
    auto ctx = support::withCancel(support::Context::background());
    service::Request request(std::string(msg.method_string()), std::string(msg.target()),
                             std::move(headers), ctx.ctx(), body);
    service::Reply reply;
    b.front(request, reply);
    FUZZ_CHECK(b.main.reqWG.count() == 0, "a request stayed counted");
    FUZZ_CHECK(reply.status >= 100 && reply.status <= 599,
               "status " + std::to_string(reply.status));
    checkGuard(request, reply);

    b.main.waitForCleanup();
    FUZZ_CHECK(!b.main.busy(), "the slot stayed taken");
    FUZZ_CHECK(fs::is_empty(tempRoot), "something was left in the temp folder");

    bool keepAlive = msg.keep_alive() && !request.wantsClose() && parser.is_done();
    if (!keepAlive) break;
  }
  return 0;
}
