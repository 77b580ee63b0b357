// The strict JSON request decoding of the three JSON endpoints, run through their real
// handlers: POST /api/adb/shell, /api/adb/scan and /api/install/code. The bridge has no
// adb and the scan no interfaces, so nothing is started; what is checked is that every
// body ends in one of the endpoint's own answers, with the slot free again.
//
// Input: byte 0 picks the endpoint; the rest is the request body.

#include <boost/json/parse.hpp>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "network/address.hpp"
#include "network/scan.hpp"
#include "service/app.hpp"
#include "service/endpoints.hpp"
#include "service/http.hpp"
#include "support/json.hpp"

using namespace kestrova;

namespace {

service::app& bridge() {
  static service::app a("", "token", nullptr);
  return a;
}

// The endpoints as the bridge binds them, with no engine (no adb) and a scan that finds no
// interfaces and dials nothing.
const service::Endpoints& endpoints() {
  static const service::Endpoints e = [] {
    service::DeviceSeams seams;
    seams.scan.interfaces = []() -> support::Result<std::vector<platform::NetInterface>> {
      return support::fail("no interfaces while fuzzing");
    };
    seams.scan.dial = [](const support::Context&,
                         const support::IPv4Endpoint&) -> support::Result<platform::TcpConnection> {
      return support::fail("no dialling");
    };
    return service::bridgeEndpoints(bridge(), seams);
  }();
  return e;
}

// The answers each endpoint may give a body; anything else is a finding.
const std::set<std::string, std::less<>> kShellErrors = {
    "invalid command request",
    "expected one command",
    "enter one shell command (up to 1024 characters)",
    "ADB not found",
    std::string(network::kInvalidIPv4),
    std::string(network::kNotLocalNetwork),
    std::string(network::kPortRange),
};
const std::set<std::string, std::less<>> kScanErrors = {
    "invalid scan request",
    "expected one scan request",
    std::string(network::kPortRange),
    std::string(network::kInvalidScanHint),
};
const std::set<std::string, std::less<>> kCodeErrors = {
    "invalid request",
    "relay code must contain exactly six digits",
    std::string(network::kInvalidIPv4),
    std::string(network::kNotLocalNetwork),
    std::string(network::kPortRange),
};

constexpr support::JsonField kAnyFields[] = {
    {"host", support::JsonKind::string},
    {"port", support::JsonKind::string},
    {"command", support::JsonKind::string},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  int endpoint = data[0] % 3;
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);

  // The decoder's own promise: the first value ends where it says, and is one JSON text.
  for (auto unknown : {support::UnknownKeys::refuse, support::UnknownKeys::ignore}) {
    auto decoded = support::decodeRecord(body, kAnyFields, unknown);
    if (!decoded) continue;
    FUZZ_CHECK(decoded->end <= body.size(), "end past the window");
    boost::system::error_code ec;
    auto v = boost::json::parse(std::string_view(body).substr(0, decoded->end), ec);
    FUZZ_CHECK(!ec, "first value does not stand alone: " + ec.message());
    FUZZ_CHECK(v.is_object() || v.is_null(), "a record from something else");
  }

  static const char* kPaths[] = {"/api/adb/shell", "/api/adb/scan", "/api/install/code"};
  service::Request request(
      "POST", kPaths[endpoint], {{"Host", "127.0.0.1:8765"}, {"Content-Type", "application/json"}},
      support::Context::background(), std::make_shared<support::StringReader>(body));
  service::Reply reply;
  const std::set<std::string, std::less<>>* errors = nullptr;
  switch (endpoint) {
    case 0:
      endpoints().runShell(request, reply);
      errors = &kShellErrors;
      break;
    case 1:
      endpoints().scanADB(request, reply);
      errors = &kScanErrors;
      break;
    default:
      endpoints().installCode(request, reply);
      errors = &kCodeErrors;
  }
  bridge().waitForCleanup();
  FUZZ_CHECK(!bridge().busy(), "the slot stayed taken");

  boost::system::error_code ec;
  auto answer = boost::json::parse(reply.body, ec);
  FUZZ_CHECK(!ec && answer.is_object(), "reply is not a JSON object: " + reply.body);
  const auto& o = answer.get_object();
  if (reply.status == 400) {
    auto* e = o.if_contains("error");
    FUZZ_CHECK(e && e->is_string() && errors->contains(std::string_view(e->get_string())),
               "unexpected 400: " + reply.body);
    auto* kind = o.if_contains("kind");
    FUZZ_CHECK(
        kind && kind->is_string() && !kind->get_string().empty() && kind->get_string() != "other",
        "a refusal without its kind: " + reply.body);
  } else if (endpoint == 0) {
    FUZZ_CHECK(reply.status == 503 && o.at("error").as_string() == "ADB not found", reply.body);
  } else if (endpoint == 1) {
    FUZZ_CHECK(reply.status == 200 && o.at("state").as_string() == "actionable_failure",
               reply.body);
  } else {
    FUZZ_CHECK(reply.status == 503, reply.body);
  }
  return 0;
}
