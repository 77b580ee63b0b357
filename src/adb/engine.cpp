/*
 * Runs installs and shell commands on a TV through two engines. PlatformToolsEngine hands the work
 * to the adb tool's connect-and-install sequence. BuiltInEngine signs its own connection, dials
 * and waits for approval through connectDevice, then installs or runs the command itself. Install
 * and shell turn connectDevice's three failure kinds into different user texts, and runInstall
 * ties an engine's reports and outcome to the bridge's status record.
 */
#include "adb/engine.hpp"

#include "adb/messages.hpp"
#include "adb/services.hpp"
#include "platform/files.hpp"
#include "support/text.hpp"

namespace kestrova::adb {
namespace {

namespace state = service::state;
using namespace text;

constexpr std::string_view kKeyUnavailable = "The bridge’s ADB key could not be used: ";

// Unreachable is given only before any prompt was shown, notApproved once the approval window has
// passed, and cancelled whenever ctx ended.
enum class Failure { unreachable, notApproved, cancelled };
struct ConnectError {
  Failure kind;
  std::string reason;
};

// Connects to target and waits up to approvalLimit for the user to approve the prompt.
// A device that drops the link while its prompt is open is dialled again, as the tool's
// server does, until the window closes.
std::expected<std::unique_ptr<Connection>, ConnectError> connectDevice(
    const support::Context& ctx, const std::string& target, const Signer& signer,
    const BuiltInTimings& timings, support::Clock::duration approvalLimit,
    const std::function<void()>& onPrompt) {
  auto cancelled = [&] { return ConnectError{Failure::cancelled, ctx.err()->text()}; };
  // Stays unset until the first prompt and then fixes the window's end across every redial, so a
  // dropped link never lengthens it.
  std::optional<support::Clock::time_point> windowEnd;
  for (;;) {
    auto conn = std::make_unique<Connection>();
    support::Result<Connection::Handshake> opened;
    {
      // The connect deadline is a child of ctx released at the end of this block, so the check
      // below sees only the caller's stop; a connect that merely timed out counts as unreachable.
      auto limit = support::withDeadline(ctx, timings.connect);
      opened = conn->open(limit, target, signer);
    }
    if (ctx.done()) return std::unexpected(cancelled());
    if (!opened) {
      // Before the first prompt this is a plain connect failure; later, the device went
      // away while the user was being asked.
      if (!windowEnd) return std::unexpected(ConnectError{Failure::unreachable, opened.error().text()});
    } else if (*opened == Connection::Handshake::connected) {
      return conn;
    } else {
      // Example: with approvalLimit 60 s and a first prompt at t=0, a device that drops at t=20 s
      // and prompts again is still waited on only until t=60 s.
      if (!windowEnd) windowEnd = support::Clock::now() + approvalLimit;
      onPrompt();
      auto left = *windowEnd - support::Clock::now();
      if (left > support::Clock::duration::zero()) {
        auto limit = support::withDeadline(ctx, left);
        if (conn->awaitApproval(limit)) return conn;
      }
      if (ctx.done()) return std::unexpected(cancelled());
    }
    // Every path reaching here has set windowEnd, because an unreachable device before any prompt
    // and a connected one both returned above.
    if (support::Clock::now() >= *windowEnd) {
      return std::unexpected(ConnectError{Failure::notApproved, {}});
    }
    // The pause is cut to what is left of the window, so a 2 s pause with 0.5 s left waits 0.5 s;
    // a true result is read as cancellation.
    if (ctx.waitFor(std::min<support::Clock::duration>(timings.retryPause,
                                                       *windowEnd - support::Clock::now()))) {
      return std::unexpected(cancelled());
    }
  }
}

}  // namespace

InstallOutcome PlatformToolsEngine::install(const support::Context& ctx, const std::string& target,
                                            const std::string& apkPath,
                                            const InstallReport& report) {
  // The command runner is built per call from the adb path, and only the stage reporter is passed,
  // so this engine publishes no transfer progress.
  commandADB runner(adbPath_);
  return connectAndInstall(ctx, runner, target, apkPath, report.stage, installTimings_);
}

RunResult PlatformToolsEngine::shell(const support::Context& ctx, const std::string& target,
                                     const std::string& command) {
  return runADBShell(ctx, adbPath_, target, command, shellTimings_);
}

InstallOutcome BuiltInEngine::install(const support::Context& ctx, const std::string& target,
                                      const std::string& apkPath, const InstallReport& report) {
  return installFrom(ctx, target, ApkFile{apkPath}, report);
}

InstallOutcome BuiltInEngine::installGrowing(const support::Context& ctx, const std::string& target,
                                             const std::string& apkPath,
                                             const support::Watermark& released,
                                             const InstallReport& report) {
  return installFrom(ctx, target, ApkFile{apkPath, &released}, report);
}

InstallOutcome BuiltInEngine::installFrom(const support::Context& ctx, const std::string& target,
                                          const ApkFile& apk, const InstallReport& report) {
  auto failure = [](std::string message) {
    return InstallOutcome{std::string(state::actionableFailure), std::move(message)};
  };
  report.stage(state::disconnected,
               std::string(kConnectingTo) + target + std::string(support::kEllipsis));
  // The key is fetched anew for each install, and a failure ends the install before any connection
  // is tried.
  auto signer = signer_();
  if (!signer) return failure(std::string(kKeyUnavailable) + signer.error().text());

  auto conn = connectDevice(ctx, target, *signer, timings_, timings_.approval,
                            [&] { report.stage(state::awaitingAuthorization, kApprovePrompt); });
  if (!conn) {
    switch (conn.error().kind) {
      case Failure::cancelled:
        return failure(std::string(kCancelled));
      case Failure::notApproved:
        return failure(std::string(kAuthorizationTimedOut));
      case Failure::unreachable:
        return failure(std::string(kCouldNotConnect) + ": " + conn.error().reason +
                       std::string(kConnectAdvice));
    }
  }

  report.stage(state::connected, std::string(kConnectedTo) + target);
  Connection& c = **conn;
  RunResult installed;
  // A device whose banner lists cmd gets a streamed install, which can send a file still being
  // written; any other device gets a push install, which needs the whole file first.
  if (c.device().banner.has("cmd")) {
    report.stage(state::installing, kInstalling);
    // The time limit starts once every byte is there to send: while a download still
    // writes the file, the TV cannot go faster than the relay, whose own limits hold.
    auto limit = support::withCancel(ctx);
    // Declared outside the branch so the handle stays alive through the whole streamed install.
    support::OnDoneHandle arm;
    if (apk.released) {
      // Until the file is whole, limit can end only through ctx; the install deadline starts once
      // the watermark reports the whole file.
      arm = apk.released->whole().onDone([&] { limit.expireAfter(timings_.install); });
    } else {
      limit.expireAfter(timings_.install);
    }
    installed = streamedInstall(limit, c, apk, report.transfer);
  } else {
    // The push install sends a whole file: a growing one is waited for first.
    if (apk.released) {
      if (auto whole = apk.released->waitFor(ctx, UINT64_MAX); !whole) {
        return failure(ctx.done() ? std::string(kCancelled) : whole.error().text());
      }
    }
    report.stage(state::installing, kInstalling);
    auto limit = support::withDeadline(ctx, timings_.install);
    installed = pushInstall(limit, c, apk.path, report.transfer);
  }
  // Checked after the transfer, so a stop during it reports cancellation instead of whatever the
  // device printed.
  if (ctx.done()) return failure(std::string(kCancelled));
  return judgeInstall(installed);
}

RunResult BuiltInEngine::shell(const support::Context& ctx, const std::string& target,
                               const std::string& command) {
  auto failed = [](std::string_view message) {
    return RunResult{{}, support::Error(std::string(message))};
  };
  auto signer = signer_();
  if (!signer) return failed(std::string(kKeyUnavailable) + signer.error().text());
  // The shell has its own approval window and publishes no prompt stage, so a user who never
  // approves gets kApproveAndRetry.
  auto conn = connectDevice(ctx, target, *signer, timings_, timings_.shellApproval, [] {});
  if (!conn) {
    switch (conn.error().kind) {
      case Failure::notApproved:
        return failed(kApproveAndRetry);
      case Failure::cancelled:
        return failed(kTimedOutOrClosed);
      case Failure::unreachable:
        return failed(std::string(kCouldNotConnect) + ": " + conn.error().reason);
    }
  }
  auto limit = support::withDeadline(ctx, timings_.shell);
  auto result = shellCommand(limit, **conn, command);
  // True when either the shell deadline or ctx ended; the partial output is kept and the error is
  // replaced.
  if (limit.ctx().done()) {
    return RunResult{std::move(result.output), support::Error(std::string(kTimedOutOrClosed))};
  }
  if (result.error) {
    return RunResult{std::move(result.output), support::Error::wrap(kShellFailed, *result.error)};
  }
  return result;
}

void runInstall(service::app& bridge, Engine& engine, const support::Context& ctx,
                const std::string& target, const std::string& apkPath) {
  // Stages go to update and byte counts to setProgress, then finish is called once with the
  // engine's outcome.
  InstallReport report{
      [&bridge](std::string_view s, std::string_view message) { bridge.update(s, message); },
      [&bridge](std::uint64_t done, std::uint64_t total) { bridge.setProgress(done, total); }};
  auto outcome = engine.install(ctx, target, apkPath, report);
  bridge.finish(outcome.state, outcome.message);
}

}  // namespace kestrova::adb
