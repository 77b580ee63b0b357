#include "adb/client/engine.hpp"

#include <cstdint>
#include <memory>
#include <optional>

#include "adb/client/connection.hpp"
#include "adb/client/services.hpp"
#include "adb/messages.hpp"
#include "adb/outcome.hpp"
#include "support/text.hpp"

namespace kestrova::adb::client {
namespace {

using namespace text;
using support::ErrorKind;
using Step = service::Step;

constexpr std::string_view kKeyUnavailable = "The bridge’s ADB key could not be used: ";

enum class Failure { unreachable, notApproved, cancelled };
struct ConnectError {
  Failure kind;
  support::Error reason;
};

// Connects to target and waits up to approvalLimit for the user to approve the prompt.
// A device that drops the link while its prompt is open is dialled again, as the tool's
// server does, until the window closes.
std::expected<std::unique_ptr<Connection>, ConnectError> connectDevice(
    const support::Context& ctx, const Target& target, const Signer& signer,
    const BuiltInTimings& timings, support::Clock::duration approvalLimit,
    const std::function<void()>& onPrompt) {
  auto cancelled = [&] { return ConnectError{Failure::cancelled, *ctx.err()}; };
  std::optional<support::Clock::time_point> windowEnd;
  for (;;) {
    auto conn = std::make_unique<Connection>();
    support::Result<Connection::Handshake> opened;
    {
      auto limit = support::withDeadline(ctx, timings.connect);
      opened = conn->open(limit, target, signer);
    }
    if (ctx.done()) return std::unexpected(cancelled());
    if (!opened) {
      // Before the first prompt this is a plain connect failure; later, the device went
      // away while the user was being asked. A device that will never speak our protocol
      // is not dialled again.
      if (!windowEnd || opened.error().is(ErrorKind::tvWantsPairing) ||
          opened.error().is(ErrorKind::keyUnavailable)) {
        return std::unexpected(ConnectError{Failure::unreachable, opened.error()});
      }
    } else if (*opened == Connection::Handshake::connected) {
      return conn;
    } else {
      if (!windowEnd) windowEnd = support::Clock::now() + approvalLimit;
      onPrompt();
      auto left = *windowEnd - support::Clock::now();
      if (left > support::Clock::duration::zero()) {
        auto limit = support::withDeadline(ctx, left);
        if (conn->awaitApproval(limit)) return conn;
      }
      if (ctx.done()) return std::unexpected(cancelled());
    }
    if (support::Clock::now() >= *windowEnd) {
      return std::unexpected(
          ConnectError{Failure::notApproved, support::Error({}, ErrorKind::approvalTimedOut)});
    }
    if (ctx.waitFor(std::min<support::Clock::duration>(timings.retryPause,
                                                       *windowEnd - support::Clock::now()))) {
      return std::unexpected(cancelled());
    }
  }
}

// The words for a connection that could not be made: protocol trouble is not a network
// problem, so only the rest gets the advice to check the network.
std::string couldNotConnect(const support::Error& reason) {
  std::string message = std::string(kCouldNotConnect) + ": " + reason.text();
  if (reason.is(ErrorKind::protocol) || reason.is(ErrorKind::tvWantsPairing) ||
      reason.is(ErrorKind::keyUnavailable)) {
    return message + ".";
  }
  return message + std::string(kConnectAdvice);
}

}  // namespace

service::Outcome BuiltInEngine::install(const support::Context& ctx, const Target& target,
                                        const ApkSource& apk, const InstallReport& report) {
  using service::Outcome;
  report.stage(Step::connecting,
               std::string(kConnectingTo) + target.text() + std::string(support::kEllipsis));
  auto signer = signer_();
  if (!signer) {
    return Outcome::failure(std::string(kKeyUnavailable) + signer.error().text(),
                            ErrorKind::keyUnavailable);
  }

  auto conn = connectDevice(ctx, target, *signer, timings_, timings_.approval,
                            [&] { report.stage(Step::awaitingApproval, kApprovePrompt); });
  if (!conn) {
    switch (conn.error().kind) {
      case Failure::cancelled:
        return Outcome::failure(kCancelled, ErrorKind::canceled);
      case Failure::notApproved:
        return Outcome::failure(kAuthorizationTimedOut, ErrorKind::approvalTimedOut);
      case Failure::unreachable:
        return Outcome::failure(couldNotConnect(conn.error().reason), conn.error().reason);
    }
  }

  report.stage(Step::connected, std::string(kConnectedTo) + target.text());
  Connection& c = **conn;
  // Once the last byte went out the package manager works on it: the page says so.
  TransferFn transfer = [&](std::uint64_t done, std::uint64_t total) {
    if (report.transfer) report.transfer(done, total);
    if (done == total) report.stage(Step::installing, kInstalling);
  };
  RunResult installed;
  if (c.device().banner.has("cmd")) {
    report.stage(Step::transferring, kInstalling);
    // The time limit starts once every byte is there to send: while a download still
    // writes the file, the TV cannot go faster than the relay, whose own limits hold.
    auto limit = support::withCancel(ctx);
    support::OnDoneHandle arm;
    if (apk.released) {
      arm = apk.released->whole().onDone([&] { limit.expireAfter(timings_.install); });
    } else {
      limit.expireAfter(timings_.install);
    }
    installed = streamedInstall(limit, c, apk, transfer);
  } else {
    // The push install sends a whole file: a growing one is waited for first.
    if (apk.released) {
      if (auto whole = apk.released->waitFor(ctx, UINT64_MAX); !whole) {
        if (ctx.done()) return Outcome::failure(kCancelled, ErrorKind::canceled);
        return Outcome::failure(whole.error());
      }
    }
    report.stage(Step::transferring, kInstalling);
    auto limit = support::withDeadline(ctx, timings_.install);
    installed = pushInstall(limit, c, apk.path, transfer);
  }
  if (ctx.done()) return Outcome::failure(kCancelled, ErrorKind::canceled);
  return judgeInstall(installed);
}

RunResult BuiltInEngine::shell(const support::Context& ctx, const Target& target,
                               const std::string& command) {
  auto failed = [](std::string message, ErrorKind kind) {
    return RunResult{{}, support::Error(std::move(message), kind)};
  };
  auto signer = signer_();
  if (!signer) {
    return failed(std::string(kKeyUnavailable) + signer.error().text(), ErrorKind::keyUnavailable);
  }
  auto conn = connectDevice(ctx, target, *signer, timings_, timings_.shellApproval, [] {});
  if (!conn) {
    switch (conn.error().kind) {
      case Failure::notApproved:
        return failed(std::string(kApproveAndRetry), ErrorKind::approvalNeeded);
      case Failure::cancelled:
        return failed(std::string(kTimedOutOrClosed), ErrorKind::canceled);
      case Failure::unreachable:
        return RunResult{
            {},
            support::Error(std::string(kCouldNotConnect) + ": " + conn.error().reason.text(),
                           conn.error().reason.kind())};
    }
  }
  auto limit = support::withDeadline(ctx, timings_.shell);
  auto result = shellCommand(limit, **conn, command);
  if (limit.ctx().done()) {
    return RunResult{std::move(result.output),
                     support::Error(std::string(kTimedOutOrClosed),
                                    ctx.done() ? ErrorKind::canceled : ErrorKind::commandTimedOut)};
  }
  if (result.error) {
    return RunResult{std::move(result.output), support::Error::wrap(kShellFailed, *result.error)};
  }
  return result;
}

}  // namespace kestrova::adb::client
