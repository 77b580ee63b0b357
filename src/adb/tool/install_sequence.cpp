#include "adb/tool/install_sequence.hpp"

#include "adb/messages.hpp"
#include "adb/outcome.hpp"
#include "service/app.hpp"
#include "support/text.hpp"

namespace kestrova::adb::tool {
namespace {

namespace state = service::state;
using namespace text;

constexpr std::string_view kStartingServer = "Starting the ADB server…";
constexpr std::string_view kWaitingOnline = "Waiting for the Fire TV to come online…";
constexpr std::string_view kStayedOffline =
    "The Fire TV stayed offline. Verify its IP address, network, and ADB debugging setting.";
constexpr std::string_view kInstallationFailed = "Installation failed";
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

// The check's questions, each one `adb -s ADDRESS shell COMMAND`: adb hands the command to
// the TV's shell as one line.
class ToolShell : public DeviceShell {
 public:
  ToolShell(adbRunner& runner, std::string address, support::Clock::duration limit)
      : runner_(runner), address_(std::move(address)), limit_(limit) {}
  support::Result<std::string> run(const support::Context& ctx,
                                   const std::string& command) override {
    auto step = runWithin(ctx, runner_, limit_, {"-s", address_, "shell", command});
    if (step.result.error) return std::unexpected(*step.result.error);
    return std::move(step.result.output);
  }

 private:
  adbRunner& runner_;
  std::string address_;
  support::Clock::duration limit_;
};

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

support::ErrorKind connectFailureKind(const RunResult& connected) {
  using support::ErrorKind;
  if (connected.output.empty() && connected.error) {
    return connected.error->is(ErrorKind::cannotRun) ? ErrorKind::cannotRun : ErrorKind::tvNoAnswer;
  }
  // adb words what the system told it: "failed to connect to '…': Connection refused".
  std::string lower = support::unicodeLower(connected.output);
  if (contains(lower, "connection refused")) return ErrorKind::tvRefused;
  if (contains(lower, "no route to host") || contains(lower, "unreachable")) {
    return ErrorKind::tvUnreachable;
  }
  return ErrorKind::tvNoAnswer;
}

service::Outcome connectAndInstall(const support::Context& ctx, adbRunner& runner,
                                   const Target& target, const std::string& apkPath,
                                   const InstallReport& report, const InstallTimings& timings) {
  return connectAndRunInstall(
      ctx, runner, target,
      [&]() -> InstallArgs {
        return std::vector<std::string>{"install", "-r", apkPath};
      },
      report, timings);
}

service::Outcome connectAndRunInstall(const support::Context& ctx, adbRunner& runner,
                                      const Target& target, const PrepareInstall& prepare,
                                      const InstallReport& report, const InstallTimings& timings) {
  using support::ErrorKind;
  using Step = service::Step;
  auto failure = [](std::string message, ErrorKind kind) {
    return service::Outcome::failure(message, kind);
  };
  const std::string address = target.text();
  const ProgressFn& progress = report.stage;

  progress(Step::connecting, kStartingServer);
  auto startStep = runWithin(ctx, runner, timings.startServer, {"start-server"});
  const auto& started = startStep.result;
  if (startStep.tookTooLong) {
    return failure(
        std::string(kCouldNotStart) + ": " + tookTooLong(kStartingServerStep, timings.startServer),
        ErrorKind::adbServerFailed);
  }
  if (started.error) {
    return failure(actionableADBError(kCouldNotStart, started.output, started.error),
                   started.error->is(ErrorKind::cannotRun) ? ErrorKind::cannotRun
                                                           : ErrorKind::adbServerFailed);
  }

  progress(Step::connecting,
           std::string(kConnectingTo) + address + std::string(support::kEllipsis));
  auto connectStep = runWithin(ctx, runner, timings.connect, {"connect", address});
  const auto& connected = connectStep.result;
  auto connectWord = classifyADB(connected.output, connected.error);
  if (connectWord == word::failure && connectStep.tookTooLong) {
    return failure(std::string(kCouldNotConnect) + ": " +
                       tookTooLong(std::string(kConnectingStep) + address, timings.connect) +
                       std::string(kConnectAdvice),
                   ErrorKind::tvNoAnswer);
  }
  if (connectWord == word::failure) {
    return failure(actionableADBError(kCouldNotConnect, connected.output, connected.error) +
                       std::string(kConnectAdvice),
                   connectFailureKind(connected));
  }

  // The window opens only now: the user needs the whole of it to reach the TV's prompt,
  // however long the server start and the connect took.
  auto pollDeadline = support::Clock::now() + timings.pollWindow;
  for (;;) {
    auto polled = runWithin(ctx, runner, timings.getState, {"-s", address, "get-state"}).result;
    auto pollWord = classifyADB(polled.output, polled.error);
    // Tested before the window, so a device that turns up on a late poll is taken.
    if (pollWord == word::connected) break;
    bool unauthorized = pollWord == word::unauthorized || connectWord == word::unauthorized;
    if (unauthorized) {
      progress(Step::awaitingApproval, kApprovePrompt);
    } else {
      progress(Step::connecting, kWaitingOnline);
    }
    if (support::Clock::now() > pollDeadline) {
      if (unauthorized)
        return failure(std::string(kAuthorizationTimedOut), ErrorKind::approvalTimedOut);
      return failure(std::string(kStayedOffline), ErrorKind::tvOffline);
    }
    if (ctx.waitFor(timings.pause)) return failure(std::string(kCancelled), ErrorKind::canceled);
  }

  progress(Step::connected, std::string(kConnectedTo) + address);
  if (report.check) {
    ToolShell tv(runner, address, timings.query);
    if (auto stop = report.check(ctx, tv)) return *stop;
    if (ctx.done()) return failure(std::string(kCancelled), ErrorKind::canceled);
  }
  auto installArgs = prepare();
  if (!installArgs) return installArgs.error();
  progress(Step::installing, kInstalling);
  std::vector<std::string> args = {"-s", address};
  args.insert(args.end(), installArgs->begin(), installArgs->end());
  auto installed = runWithin(ctx, runner, timings.install, args);
  // adb's last words before the deadline ("Performing Streamed Install") would read as the
  // reason; the reason is the time.
  if (installed.tookTooLong) {
    return failure(
        std::string(kInstallationFailed) + ": " + tookTooLong(kInstallStep, timings.install),
        ErrorKind::installTimedOut);
  }
  return judgeInstall(installed.result);
}

}  // namespace kestrova::adb::tool
