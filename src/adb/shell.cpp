/*
 * Serves the shell-command endpoint and its adb-tool fallback. runShell checks the POST body,
 * target and command, claims the bridge slot, runs the command through the engine or runADBShell,
 * and answers with JSON holding ok, output and, on failure, error. runADBShell runs the adb tool
 * in four steps (start-server, connect, get-state, shell), each under its own deadline, and turns
 * a deadline hit into a "took too long" message. The two three- and four-argument runShell
 * overloads only fill ShellOptions: both set network::validateTarget, and the second also sets the
 * engine.
 */
#include "adb/shell.hpp"

#include <array>
#include <boost/json/object.hpp>

#include "adb/engine.hpp"
#include "adb/messages.hpp"
#include "network/address.hpp"
#include "platform/process.hpp"
#include "service/replies.hpp"
#include "support/io.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace kestrova::adb {
namespace {

namespace state = service::state;
using namespace text;

constexpr std::string_view kStartingStep = "starting the ADB server";
constexpr std::string_view kConnectStep = "connecting to ";
constexpr std::string_view kShellStep = "the shell command";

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

// Exactly these three string fields are accepted; decodeRecord below refuses any other key.
constexpr std::array<support::JsonField, 3> kShellFields{{
    {"host", support::JsonKind::string},
    {"port", support::JsonKind::string},
    {"command", support::JsonKind::string},
}};

// Output stays empty; only the message explains the failure.
RunResult failed(std::string message) { return RunResult{{}, support::Error(std::move(message))}; }

}  // namespace

RunResult runADBShell(const support::Context& ctx, const std::string& adbPath,
                      const std::string& target, const std::string& command,
                      const ShellTimings& timings) {
  commandADB runner(adbPath);
  bool tookTooLong = false;
  // tookTooLong is set only when the step's own deadline ended it while the outer context is still
  // live, so a shutdown is never reported as slowness.
  auto runWithin = [&](support::Clock::duration limit, const std::vector<std::string>& args) {
    auto deadline = support::withDeadline(ctx, limit);
    auto result = runner.run(deadline, args);
    // Asked while the deadline context is still held: releasing it ends it too.
    tookTooLong = result.error && deadline.ctx().done() && !ctx.done();
    return result;
  };

  auto started = runWithin(timings.startServer, {"start-server"});
  if (tookTooLong) {
    return failed(std::string(kCouldNotStart) + ": " +
                  adb::tookTooLong(kStartingStep, timings.startServer));
  }
  if (started.error) {
    return failed(actionableADBError(kCouldNotStart, started.output, started.error));
  }

  auto connected = runWithin(timings.connect, {"connect", target});
  // A timeout counts only while the output still classifies as failure: a connect that printed
  // "connected" before its deadline goes on.
  if (tookTooLong && classifyADB(connected.output, connected.error) == word::failure) {
    return failed(std::string(kCouldNotConnect) + ": " +
                  adb::tookTooLong(std::string(kConnectStep) + target, timings.connect));
  }
  if (classifyADB(connected.output, connected.error) == word::failure) {
    return failed(actionableADBError(kCouldNotConnect, connected.output, connected.error));
  }

  // One look at the device, no waiting: the user approved it before, or retries after
  // approving.
  auto polled = runWithin(timings.getState, {"-s", target, "get-state"});
  auto pollWord = classifyADB(polled.output, polled.error);
  // An unauthorized device gets the approve-and-retry advice; every other word except connected
  // gets the offline message with the cleaned output appended.
  if (pollWord == word::unauthorized) return failed(std::string(kApproveAndRetry));
  if (pollWord != word::connected) {
    return failed(std::string(kOfflineOrNotAuthorised) + cleanOutput(polled.output));
  }

  // The shell step bypasses runWithin so its output streams into the 16 KiB sink.
  limitedOutput sink;
  auto deadline = support::withDeadline(ctx, timings.shell);
  auto status = platform::runProcess(deadline, adbPath, {"-s", target, "shell", command},
                                     [&sink](std::string_view p) { sink.Write(p); });
  // Asked before the deadline context is released (which ends it): a command that the
  // deadline or shutdown ended reports that, even if it managed to exit normally.
  if (deadline.ctx().done() && !ctx.done()) {
    return RunResult{sink.String(), support::Error(std::string(kShellFailed) +
                                                   adb::tookTooLong(kShellStep, timings.shell))};
  }
  // Only the outer context ended, as at shutdown.
  if (deadline.ctx().done()) {
    return RunResult{sink.String(), support::Error(std::string(kTimedOutOrClosed))};
  }
  if (!status) {
    return RunResult{sink.String(), support::Error::wrap(kShellFailed, status.error())};
  }
  return RunResult{sink.String(), std::nullopt};
}

void runShell(service::app& bridge, service::Request& request, service::Reply& reply,
              const ShellOptions& options) {
  // Any method other than POST gets a plain 405.
  if (request.method() != "POST") {
    service::plainError(reply, service::kMethodNotAllowed, 405);
    return;
  }

  // One byte past the limit is read, to tell a body of exactly 4,096 bytes from a longer one.
  auto body = support::readUpTo(request.body(), kBodyLimit + 1);
  if (!body) {
    service::writeError(reply, 400, kInvalidRequest);
    return;
  }
  bool tooLong = body->size() > kBodyLimit;
  // A body past the limit is refused below, and the connection is closed after that reply instead
  // of being kept.
  if (tooLong) request.closeAfterReply();
  std::string_view window = std::string_view(*body).substr(0, kBodyLimit);
  // Decodes one JSON record from at most the first 4096 bytes; decoded->end marks where the record
  // stopped.
  auto decoded = support::decodeRecord(window, kShellFields, support::UnknownKeys::refuse);
  if (!decoded) {
    service::writeError(reply, 400, kInvalidRequest);
    return;
  }
  // Text after the record, as in "{…}{…}", or a body that was too long, both get kExpectedOne.
  if (tooLong || !support::onlyJsonSpace(window.substr(decoded->end))) {
    service::writeError(reply, 400, kExpectedOne);
    return;
  }
  const auto& fields = decoded->record;

  auto target = options.validateTarget(fields.string("host"), fields.string("port"));
  if (!target) {
    service::writeError(reply, 400, target.error().text());
    return;
  }

  std::string rawCommand = fields.string("command");
  // The command is trimmed first. The view needs an explicit length of 3 so the NUL is searched
  // for, which makes "ls\nrm" and embedded NULs rejected.
  std::string command(support::trimSpace(rawCommand));
  if (command.empty() || command.size() > kCommandLimit ||
      command.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    service::writeError(reply, 400, kBadCommand);
    return;
  }

  // begin claims the single slot, answering 409 while it is held; after this point every path
  // calls finish to release it.
  if (!bridge.begin()) {
    service::writeError(reply, 409, service::kAnotherADBOperation);
    return;
  }
  if (!bridge.adbServes()) {
    // finish frees the slot before the 503 answer.
    bridge.finish(state::actionableFailure, kNoADBStatus);
    service::writeError(reply, 503, kNoADB);
    return;
  }
  bridge.update(state::connected, kRunning);

  // The bridge's own context, not the request's: a page that goes away must not leave the
  // device half way through a command it confirmed.
  auto result =
      options.engine
          ? options.engine->shell(bridge.ctx(), *target, command)
          : runADBShell(bridge.ctx(), bridge.adbPath, *target, command, options.timings);

  boost::json::object answer;
  if (result.error) {
    bridge.finish(state::actionableFailure, kFailed);
    answer["error"] = result.error->text();
    answer["ok"] = false;
    answer["output"] = result.output;
  } else {
    bridge.finish(state::success, kCompleted);
    answer["ok"] = true;
    answer["output"] = result.output;
  }
  // The reply is 200 even when the command failed; ok and error carry the result.
  service::writeJSON(reply, 200, answer);
}

void runShell(service::app& bridge, service::Request& request, service::Reply& reply) {
  ShellOptions options;
  options.validateTarget = [](std::string_view host, std::string_view port) {
    return network::validateTarget(host, port);
  };
  runShell(bridge, request, reply, options);
}

void runShell(service::app& bridge, service::Request& request, service::Reply& reply,
              Engine& engine) {
  ShellOptions options;
  options.validateTarget = [](std::string_view host, std::string_view port) {
    return network::validateTarget(host, port);
  };
  options.engine = &engine;
  runShell(bridge, request, reply, options);
}

}  // namespace kestrova::adb
