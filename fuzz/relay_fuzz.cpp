// The relay client's handling of what a relay answers: the origin setting, redirects,
// the metadata decoding and the chunk-header checks, through `download` with a scripted
// transport in place of HTTPS.
//
// Input: the origin text up to the first line feed, then the relay's replies in the order
// they are asked for, separated by a line "%%". A reply is a status line ("206" or
// "404 Not Found"), header lines up to an empty line, and the body. Two made-up headers
// steer the transport: "X-Fuzz-Fail: TEXT" fails the exchange before the head,
// "X-Fuzz-Break: TEXT" after the body (an empty TEXT reads as "broken"). Content-Length,
// when it reads as a number, is the length the client is told; otherwise none is
// declared.

#include <boost/url/parse.hpp>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_https.hpp"
#include "fuzz_check.hpp"
#include "sources/install_common.hpp"
#include "sources/relay.hpp"

using namespace kestrova;
namespace fs = std::filesystem;

namespace {

std::vector<testing::FakeReply> parseReplies(std::string_view text) {
  std::vector<testing::FakeReply> out;
  while (true) {
    auto sep = text.find("\n%%\n");
    std::string_view one = text.substr(0, sep);
    testing::FakeReply r;
    auto eol = one.find('\n');
    std::string_view statusLine = one.substr(0, eol);
    one = eol == std::string_view::npos ? std::string_view() : one.substr(eol + 1);
    int status = 0;
    auto [p, ec] =
        std::from_chars(statusLine.data(), statusLine.data() + statusLine.size(), status);
    r.status = ec == std::errc() ? status : 200;
    if (p < statusLine.data() + statusLine.size() && *p == ' ') {
      r.reason = std::string(statusLine.substr(p - statusLine.data() + 1));
    }
    r.declareLength = false;
    while (!one.empty()) {
      auto lineEnd = one.find('\n');
      std::string_view line = one.substr(0, lineEnd);
      one = lineEnd == std::string_view::npos ? std::string_view() : one.substr(lineEnd + 1);
      if (line.empty()) break;
      auto colon = line.find(':');
      std::string name(line.substr(0, colon));
      std::string value(colon == std::string_view::npos ? "" : line.substr(colon + 1));
      if (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // A real transport's failure always has a text (curl's, the system's); an empty one
      // here would only make the client's pass-through look like a lost message.
      if (value.empty() && (name == "X-Fuzz-Fail" || name == "X-Fuzz-Break")) value = "broken";
      if (name == "X-Fuzz-Fail") {
        r.failBeforeHead = value;
      } else if (name == "X-Fuzz-Break") {
        r.failAfterBody = value;
      } else {
        if (name == "Content-Length") {
          std::uint64_t n = 0;
          auto [q, e] = std::from_chars(value.data(), value.data() + value.size(), n);
          if (e == std::errc() && q == value.data() + value.size()) {
            r.declareLength = true;
            r.declaredLength = n;
          }
        }
        r.headers.emplace_back(std::move(name), std::move(value));
      }
    }
    r.body = std::string(one);
    out.push_back(std::move(r));
    if (sep == std::string_view::npos || out.size() == 64) break;
    text.remove_prefix(sep + 4);
  }
  return out;
}

const std::string& apkPath() {
  static const std::string path = [] {
    auto dir = fs::temp_directory_path() / ("relay-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    return (dir / "relay.apk").string();
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto nl = input.find('\n');
  std::string_view originText = input.substr(0, nl);
  auto replies = parseReplies(nl == std::string_view::npos ? "" : input.substr(nl + 1));

  std::size_t next = 0;
  auto https = std::make_shared<testing::FakeHttps>([&](const std::string&) {
    if (next < replies.size()) return replies[next++];
    testing::FakeReply none;
    none.failBeforeHead = "no more replies";
    return none;
  });
  // Chunks the relay refuses for now are asked for again at once: the pauses between
  // attempts would only slow the fuzzer down.
  sources::RelayPatience patience;
  patience.pause = [](const support::Context& ctx, support::Clock::duration) {
    return !ctx.done();
  };
  auto client = sources::newRelayClient(
      originText, sources::relayClient::httpsClient{https, sources::kRelayRequestLimit, patience});
  if (!client) {
    FUZZ_CHECK(client.error().text() == sources::kRelayOriginInvalid, client.error().text());
    return 0;
  }
  const auto& origin = (*client)->origin;
  FUZZ_CHECK(origin.scheme() == "https" && !origin.has_userinfo() &&
                 origin.encoded_query().empty() && origin.encoded_fragment().empty() &&
                 !origin.encoded_host_and_port().empty(),
             std::string(origin.buffer()));

  { std::ofstream(apkPath(), std::ios::trunc); }
  auto got = (*client)->download(support::Context::background(), "123456", apkPath());

  // Whatever the relay said, no request left the configured origin or carried a user.
  for (const auto& sent : https->sent()) {
    auto u = boost::urls::parse_uri(sent.url);
    FUZZ_CHECK(u.has_value(), "unparsable request URL " + sent.url);
    FUZZ_CHECK(!u->has_userinfo(), "request with user information " + sent.url);
    FUZZ_CHECK(
        sources::sameOrigin(*u, origin),
        "request left the origin: " + sent.url + " (origin " + std::string(origin.buffer()) + ")");
  }
  FUZZ_CHECK(https->sent().size() <= replies.size() + 1, "requests after the replies ran out");

  if (got) {
    // Accepted means exactly the announced bytes, starting with the ZIP signature.
    std::error_code ec;
    auto fileSize = fs::file_size(apkPath(), ec);
    FUZZ_CHECK(!ec && got->SizeBytes >= 1 &&
                   static_cast<std::uint64_t>(got->SizeBytes) <= sources::kMaxAPKBytes &&
                   fileSize == static_cast<std::uint64_t>(got->SizeBytes),
               "accepted a file of the wrong size");
    std::ifstream in(apkPath(), std::ios::binary);
    char sig[4] = {};
    in.read(sig, 4);
    FUZZ_CHECK(std::string_view(sig, 4) == std::string_view("PK\x03\x04", 4), "accepted a non-ZIP");
  } else {
    FUZZ_CHECK(!got.error().text().empty(), "an empty error");
  }
  return 0;
}
