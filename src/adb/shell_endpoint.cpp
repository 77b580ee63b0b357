/*
 * Serves the adb shell endpoint. It checks the method, reads a bounded JSON body of host, port and
 * command, and validates the target and the command. It then claims the bridge for a shell
 * operation (409 while another ADB operation holds it) and runs the command through the engine.
 * Once begin succeeds, every path calls bridge.finish. Engine results reply 200 whether they
 * succeed or fail.
 */
#include "adb/shell_endpoint.hpp"

#include <array>
#include <boost/json/object.hpp>

#include "adb/messages.hpp"
#include "service/replies.hpp"
#include "support/io.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace kestrova::adb {
namespace {

namespace state = service::state;
using namespace text;

constexpr std::size_t kBodyLimit = 4096;
constexpr std::size_t kCommandLimit = 1024;
constexpr std::string_view kInvalidRequest = "invalid command request";
constexpr std::string_view kExpectedOne = "expected one command";
constexpr std::string_view kBadCommand = "enter one shell command (up to 1024 characters)";
constexpr std::string_view kNoADB = "ADB not found";
constexpr std::string_view kNoADBStatus =
    "ADB was not found. Install Android Platform Tools, then restart.";
constexpr std::string_view kRunning = "Running confirmed ADB shell command…";
constexpr std::string_view kCompleted = "ADB shell command completed.";
constexpr std::string_view kFailed = "ADB shell command failed.";

// All three fields, port included, must be JSON strings, and with UnknownKeys::refuse any other
// key makes decoding fail.
constexpr std::array<support::JsonField, 3> kShellFields{{
    {"host", support::JsonKind::string},
    {"port", support::JsonKind::string},
    {"command", support::JsonKind::string},
}};

// Every rejection of the body's format uses the invalidRequest kind; only the command check below
// uses invalidCommand.
support::Error invalid(std::string_view text) {
  return support::Error(std::string(text), support::ErrorKind::invalidRequest);
}

}  // namespace

void runShell(service::app& bridge, service::Request& request, service::Reply& reply,
              Engine* engine, const network::TargetValidator& validateTarget) {
  if (request.method() != "POST") {
    service::plainError(reply, 405, service::kMethodNotAllowed);
    return;
  }

  // One byte past the limit is read, to tell a body of exactly 4,096 bytes from a longer one.
  auto body = support::readUpTo(request.body(), kBodyLimit + 1);
  if (!body) {
    service::writeError(reply, 400, invalid(kInvalidRequest));
    return;
  }
  bool tooLong = body->size() > kBodyLimit;
  // The rest of an oversized body stays unread, so the connection is closed after the reply rather
  // than reused.
  if (tooLong) request.closeAfterReply();
  std::string_view window = std::string_view(*body).substr(0, kBodyLimit);
  auto decoded = support::decodeRecord(window, kShellFields, support::UnknownKeys::refuse);
  if (!decoded) {
    service::writeError(reply, 400, invalid(kInvalidRequest));
    return;
  }
  // For a 5,000-byte body, 4,097 bytes are read and the window keeps the first 4,096. If those
  // fail to decode, the reply is "invalid command request"; if they hold a whole record, tooLong
  // still gives "expected one command". Non-space text after a record, such as a second object,
  // does the same.
  if (tooLong || !support::onlyJsonSpace(window.substr(decoded->end))) {
    service::writeError(reply, 400, invalid(kExpectedOne));
    return;
  }
  const auto& fields = decoded->record;

  auto target = validateTarget(fields.string("host"), fields.string("port"));
  if (!target) {
    service::writeError(reply, 400, target.error());
    return;
  }

  std::string rawCommand = fields.string("command");
  std::string command(support::trimSpace(rawCommand));
  // The size is checked in bytes after trimming, so padding does not count. The explicit length 3
  // keeps the NUL in the searched set; a plain literal would end just before it.
  if (command.empty() || command.size() > kCommandLimit ||
      command.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    service::writeError(
        reply, 400, support::Error(std::string(kBadCommand), support::ErrorKind::invalidCommand));
    return;
  }

  if (!bridge.begin(service::Operation::shell)) {
    service::writeError(reply, 409, service::anotherADBOperation());
    return;
  }
  // begin has already succeeded here, so the operation is finished as a failure before the 503
  // goes out.
  if (!engine) {
    bridge.finish(service::Outcome::failure(kNoADBStatus, support::ErrorKind::adbMissing));
    service::writeError(reply, 503,
                        support::Error(std::string(kNoADB), support::ErrorKind::adbMissing));
    return;
  }
  bridge.update(service::Step::running, kRunning);

  // The bridge's own context, not the request's: a page that goes away must not leave the
  // device half way through a command it confirmed.
  auto result = engine->shell(bridge.ctx(), *target, command);

  boost::json::object answer;
  // The HTTP status is 200 either way and ok tells the outcomes apart; a failure still carries
  // whatever output the engine returned.
  if (result.error) {
    bridge.finish(service::Outcome::failure(kFailed, *result.error));
    answer["error"] = result.error->text();
    answer["kind"] = support::errorKindName(result.error->kind());
    answer["ok"] = false;
    answer["output"] = result.output;
  } else {
    bridge.finish(state::success, kCompleted);
    answer["ok"] = true;
    answer["output"] = result.output;
  }
  service::writeJSON(reply, 200, answer);
}

}  // namespace kestrova::adb
