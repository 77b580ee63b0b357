/*
 * Runs one shell command on a device through the adb executable: start-server, connect, a single
 * get-state, then the command, each under its own deadline derived from ctx. The first three steps
 * go through commandADB and share the tookTooLong flag set by the local runWithin. The last step
 * runs the process directly, so its output lands in a limitedOutput. A failure before the command
 * returns empty output; after it, the sink's contents come back beside the error.
 */
#include "adb/tool/shell_sequence.hpp"

#include "adb/messages.hpp"
#include "adb/tool/install_sequence.hpp"
#include "adb/tool/runner.hpp"
#include "platform/process.hpp"

namespace kestrova::adb::tool {
namespace {

using namespace text;
using support::ErrorKind;

constexpr std::string_view kShellStep = "the shell command";

RunResult failed(std::string message, ErrorKind kind) {
  return RunResult{{}, support::Error(std::move(message), kind)};
}

}  // namespace

RunResult runADBShell(const support::Context& ctx, const std::string& adbPath, const Target& target,
                      const std::string& command, const ShellTimings& timings) {
  commandADB runner(adbPath);
  const std::string address = target.text();
  bool tookTooLong = false;
  // Each call overwrites tookTooLong, so the flag must be tested right after the step it
  // describes. It is true only when this step's own deadline, not ctx, ended a failing run.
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
                      tool::tookTooLong(kStartingServerStep, timings.startServer),
                  ErrorKind::adbServerFailed);
  }
  if (started.error) {
    return failed(actionableADBError(kCouldNotStart, started.output, started.error),
                  started.error->is(ErrorKind::cannotRun) ? ErrorKind::cannotRun
                                                          : ErrorKind::adbServerFailed);
  }

  auto connected = runWithin(timings.connect, {"connect", address});
  // A connect that hit its deadline but printed anything not classified as failure carries on;
  // only a timed-out failure gets the took-too-long wording.
  if (tookTooLong && classifyADB(connected.output, connected.error) == word::failure) {
    return failed(std::string(kCouldNotConnect) + ": " +
                      tool::tookTooLong(std::string(kConnectingStep) + address, timings.connect),
                  ErrorKind::tvNoAnswer);
  }
  if (classifyADB(connected.output, connected.error) == word::failure) {
    return failed(actionableADBError(kCouldNotConnect, connected.output, connected.error),
                  connectFailureKind(connected));
  }

  // One look at the device, no waiting: the user approved it before, or retries after
  // approving.
  auto polled = runWithin(timings.getState, {"-s", address, "get-state"});
  auto pollWord = classifyADB(polled.output, polled.error);
  if (pollWord == word::unauthorized) {
    return failed(std::string(kApproveAndRetry), ErrorKind::approvalNeeded);
  }
  // Unlike the install sequence there is no polling: offline, failure or any other word besides
  // connected ends the run as tvOffline, with adb's cleaned words appended.
  if (pollWord != word::connected) {
    return failed(std::string(kOfflineOrNotAuthorised) + cleanOutput(polled.output),
                  ErrorKind::tvOffline);
  }

  limitedOutput sink;
  auto deadline = support::withDeadline(ctx, timings.shell);
  // The command goes as one argument after shell, and its output goes to the sink rather than to
  // commandADB's tail buffer.
  auto status = platform::runProcess(deadline, adbPath, {"-s", address, "shell", command},
                                     [&sink](std::string_view p) { sink.Write(p); });
  // Asked before the deadline context is released (which ends it): a command that the
  // deadline or shutdown ended reports that, even if it managed to exit normally.
  if (deadline.ctx().done() && !ctx.done()) {
    return RunResult{sink.String(), support::Error(std::string(kShellFailed) +
                                                       tool::tookTooLong(kShellStep, timings.shell),
                                                   ErrorKind::commandTimedOut)};
  }
  // Here the deadline context is done because ctx itself ended, which is reported as canceled
  // rather than as a timeout.
  if (deadline.ctx().done()) {
    return RunResult{sink.String(),
                     support::Error(std::string(kTimedOutOrClosed), ErrorKind::canceled)};
  }
  // A process that could not start keeps cannotRun; any other failure becomes commandFailed.
  if (!status) {
    auto kind =
        status.error().is(ErrorKind::cannotRun) ? ErrorKind::cannotRun : ErrorKind::commandFailed;
    return RunResult{sink.String(), support::Error::wrap(kShellFailed, status.error().as(kind))};
  }
  return RunResult{sink.String(), std::nullopt};
}

}  // namespace kestrova::adb::tool
