#include "adb/install.hpp"

#include "adb/install_sequence.hpp"
#include "adb/messages.hpp"
#include "service/app.hpp"
#include "support/text.hpp"

namespace kestrova::adb {
namespace {

namespace state = service::state;
using namespace text;

constexpr std::string_view kStartingServer = "Starting the ADB server…";
constexpr std::string_view kWaitingOnline = "Waiting for the Fire TV to come online…";
constexpr std::string_view kStayedOffline =
    "The Fire TV stayed offline. Verify its IP address, network, and ADB debugging setting.";
constexpr std::string_view kInstalled = "APK installed successfully.";
constexpr std::string_view kNoClearSuccess =
    "ADB finished without a clear success response. Check the Fire TV apps list before "
    "retrying.";
constexpr std::string_view kSignatureDiffers =
    "The installed app has a different signature. Uninstall the old version on the Fire TV, "
    "then retry.";
constexpr std::string_view kNoStorage = "The Fire TV does not have enough free storage.";
constexpr std::string_view kDowngrade =
    "The APK is older than the installed version. Uninstall the current version or use a newer "
    "APK.";
constexpr std::string_view kRejected = "Fire OS rejected the APK: ";
constexpr std::string_view kInstallationFailed = "Installation failed";

constexpr std::string_view kStartingStep = "starting the ADB server";
constexpr std::string_view kConnectStep = "connecting to ";
constexpr std::string_view kInstallStep = "the install";

// One command's result, and whether its own deadline (not the bridge's stop) ended it.
struct StepRun {
  RunResult result;
  bool tookTooLong = false;
};

// Runs one command under its own deadline, released as soon as it returns.
StepRun runWithin(const support::Context& ctx, adbRunner& runner, support::Clock::duration limit,
                  const std::vector<std::string>& args) {
  auto deadline = support::withDeadline(ctx, limit);
  StepRun step;
  step.result = runner.run(deadline, args);
  // Asked while the deadline context is still held: releasing it ends it too.
  step.tookTooLong = step.result.error && deadline.ctx().done() && !ctx.done();
  return step;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

InstallOutcome judgeInstall(const RunResult& r) {
  std::string lower = support::unicodeLower(r.output);
  // Once adb exited with status 0 its words no longer decide failure: only a clear
  // "success" counts, anything else is left for the user to check on the TV.
  if (!r.error) {
    if (contains(lower, "success")) return {std::string(state::success), std::string(kInstalled)};
    return {std::string(state::indeterminate), std::string(kNoClearSuccess)};
  }
  auto failure = [](std::string message) {
    return InstallOutcome{std::string(state::actionableFailure), std::move(message)};
  };
  if (contains(lower, "install_failed_update_incompatible")) {
    return failure(std::string(kSignatureDiffers));
  }
  if (contains(lower, "install_failed_insufficient_storage")) {
    return failure(std::string(kNoStorage));
  }
  if (contains(lower, "install_failed_version_downgrade")) return failure(std::string(kDowngrade));
  if (contains(lower, "install_failed")) {
    return failure(std::string(kRejected) + cleanOutput(r.output));
  }
  return failure(actionableADBError(kInstallationFailed, r.output, r.error));
}

InstallOutcome connectAndInstall(const support::Context& ctx, adbRunner& runner,
                                 const std::string& target, const std::string& apkPath,
                                 const ProgressFn& progress, const InstallTimings& timings) {
  auto failure = [](std::string message) {
    return InstallOutcome{std::string(state::actionableFailure), std::move(message)};
  };

  progress(state::disconnected, kStartingServer);
  auto startStep = runWithin(ctx, runner, timings.startServer, {"start-server"});
  const auto& started = startStep.result;
  if (startStep.tookTooLong) {
    return failure(std::string(kCouldNotStart) + ": " +
                   tookTooLong(kStartingStep, timings.startServer));
  }
  if (started.error) {
    return failure(actionableADBError(kCouldNotStart, started.output, started.error));
  }

  progress(state::disconnected,
           std::string(kConnectingTo) + target + std::string(support::kEllipsis));
  auto connectStep = runWithin(ctx, runner, timings.connect, {"connect", target});
  const auto& connected = connectStep.result;
  auto connectWord = classifyADB(connected.output, connected.error);
  if (connectWord == word::failure && connectStep.tookTooLong) {
    return failure(std::string(kCouldNotConnect) + ": " +
                   tookTooLong(std::string(kConnectStep) + target, timings.connect) +
                   std::string(kConnectAdvice));
  }
  if (connectWord == word::failure) {
    return failure(actionableADBError(kCouldNotConnect, connected.output, connected.error) +
                   std::string(kConnectAdvice));
  }

  // The window opens only now: the user needs the whole of it to reach the TV's prompt,
  // however long the server start and the connect took.
  auto pollDeadline = support::Clock::now() + timings.pollWindow;
  for (;;) {
    auto polled = runWithin(ctx, runner, timings.getState, {"-s", target, "get-state"}).result;
    auto pollWord = classifyADB(polled.output, polled.error);
    // Tested before the window, so a device that turns up on a late poll is taken.
    if (pollWord == word::connected) break;
    bool unauthorized = pollWord == word::unauthorized || connectWord == word::unauthorized;
    if (unauthorized) {
      progress(state::awaitingAuthorization, kApprovePrompt);
    } else {
      progress(state::disconnected, kWaitingOnline);
    }
    if (support::Clock::now() > pollDeadline) {
      return failure(std::string(unauthorized ? kAuthorizationTimedOut : kStayedOffline));
    }
    if (ctx.waitFor(timings.pause)) return failure(std::string(kCancelled));
  }

  progress(state::connected, std::string(kConnectedTo) + target);
  progress(state::installing, kInstalling);
  auto installed =
      runWithin(ctx, runner, timings.install, {"-s", target, "install", "-r", apkPath});
  // adb's last words before the deadline ("Performing Streamed Install") would read as the
  // reason; the reason is the time.
  if (installed.tookTooLong) {
    return failure(std::string(kInstallationFailed) + ": " +
                   tookTooLong(kInstallStep, timings.install));
  }
  return judgeInstall(installed.result);
}

void runInstall(service::app& bridge, const support::Context& ctx, const std::string& target,
                const std::string& apkPath) {
  commandADB runner(bridge.adbPath);
  auto outcome = connectAndInstall(
      ctx, runner, target, apkPath,
      [&bridge](std::string_view s, std::string_view message) { bridge.update(s, message); });
  bridge.finish(outcome.state, outcome.message);
}

}  // namespace kestrova::adb
