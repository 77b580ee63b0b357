#include "adb/client/engine.hpp"

#include <cstdint>
#include <memory>
#include <optional>

#include "adb/client/services.hpp"
#include "adb/messages.hpp"
#include "adb/outcome.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace kestrova::adb::client {
namespace {

using namespace text;
using support::ErrorKind;
using Step = service::Step;

// How long undoing what a failed install left on the TV may take on a connection of its
// own, even when the operation was cancelled.
constexpr auto kCleanupLimit = std::chrono::seconds(3);

// The report's transfer, and once the last byte went out the package manager works on it:
// the page says so.
TransferFn installerTransfer(const InstallReport& report) {
  return [&report](std::uint64_t done, std::uint64_t total) {
    if (report.transfer) report.transfer(done, total);
    if (done == total) report.stage(Step::installing, kInstalling);
  };
}

constexpr std::string_view kKeyUnavailable = "The bridge’s ADB key could not be used: ";
// At most this many TVs keep a connection; the one used longest ago goes first.
constexpr std::size_t kMostKept = 8;

// The words for a connection that could not be made: protocol trouble is not a network
// problem, so only the rest gets the advice to check the network.
std::string couldNotConnect(const support::Error& reason) {
  if (reason.is(ErrorKind::tvWantsPairing)) return std::string(kWantsPairing);
  std::string message = std::string(kCouldNotConnect) + ": " + reason.text();
  if (reason.is(ErrorKind::protocol) || reason.is(ErrorKind::keyUnavailable)) {
    return message + ".";
  }
  return message + std::string(kConnectAdvice);
}

// The questions before an install, on the connection the install then uses.
class ConnectionShell : public DeviceShell {
 public:
  ConnectionShell(Connection& conn, support::Clock::duration limit) : conn_(conn), limit_(limit) {}
  support::Result<std::string> run(const support::Context& ctx,
                                   const std::string& command) override {
    auto limit = support::withDeadline(ctx, limit_);
    auto result = plainShell(limit, conn_, command);
    if (result.error) return std::unexpected(*result.error);
    return std::move(result.output);
  }

 private:
  Connection& conn_;
  support::Clock::duration limit_;
};

}  // namespace

BuiltInEngine::~BuiltInEngine() { closeAll(); }

void BuiltInEngine::closeAll() {
  std::lock_guard lock(mu_);
  kept_.clear();
}

std::expected<std::unique_ptr<Connection>, BuiltInEngine::ConnectError>
BuiltInEngine::connectDevice(const support::Context& ctx, const Target& target,
                             const Signer& signer, std::unique_ptr<Connection> pending,
                             support::Clock::duration approvalLimit,
                             const std::function<void()>& onPrompt) {
  auto cancelled = [&] { return ConnectError{Failure::cancelled, *ctx.err()}; };
  std::optional<support::Clock::time_point> windowEnd;
  for (;;) {
    std::unique_ptr<Connection> conn = std::move(pending);
    support::Result<Connection::Handshake> opened = Connection::Handshake::awaitingApproval;
    if (!conn) {
      conn = std::make_unique<Connection>();
      auto limit = support::withDeadline(ctx, timings_.connect);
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
      if (!conn->broken()) {
        // Still waiting for the user: kept, so the next attempt waits on this prompt
        // instead of putting up a second one.
        kept_[target.text()] = Kept{std::move(conn), support::Clock::now()};
        return std::unexpected(
            ConnectError{Failure::notApproved, support::Error({}, ErrorKind::approvalTimedOut)});
      }
    }
    if (support::Clock::now() >= *windowEnd) {
      return std::unexpected(
          ConnectError{Failure::notApproved, support::Error({}, ErrorKind::approvalTimedOut)});
    }
    if (ctx.waitFor(std::min<support::Clock::duration>(timings_.retryPause,
                                                       *windowEnd - support::Clock::now()))) {
      return std::unexpected(cancelled());
    }
  }
}

std::expected<Connection*, BuiltInEngine::ConnectError> BuiltInEngine::session(
    const support::Context& ctx, const Target& target, support::Clock::duration approvalLimit,
    const std::function<void()>& onPrompt) {
  auto now = support::Clock::now();
  for (auto it = kept_.begin(); it != kept_.end();) {
    it = now - it->second.lastUsed > timings_.keepIdle ? kept_.erase(it) : std::next(it);
  }
  const std::string key = target.text();
  std::unique_ptr<Connection> pending;
  if (auto it = kept_.find(key); it != kept_.end()) {
    auto conn = std::move(it->second.conn);
    kept_.erase(it);
    // A kept connection that the TV closed meanwhile (it slept, restarted, or turned
    // debugging off) is dialled again, before the operation sends anything on it.
    if (conn->alive()) {
      if (conn->connected()) {
        auto& kept = kept_[key] = Kept{std::move(conn), now};
        return kept.conn.get();
      }
      pending = std::move(conn);  // its prompt is still up: wait on it
    }
  }

  if (!signerLoaded_) {
    auto signer = signer_();
    if (!signer) {
      support::logLine(std::string(kKeyUnavailable) + signer.error().text());
      return std::unexpected(ConnectError{
          Failure::unreachable,
          support::Error::wrap(kKeyUnavailable, signer.error().as(ErrorKind::keyUnavailable))});
    }
    signerLoaded_ = std::move(*signer);
  }
  auto conn =
      connectDevice(ctx, target, *signerLoaded_, std::move(pending), approvalLimit, onPrompt);
  if (!conn) {
    if (conn.error().reason.is(ErrorKind::keyUnavailable)) {
      support::logLine(conn.error().reason.text());
    }
    return std::unexpected(conn.error());
  }
  if (kept_.size() >= kMostKept) {
    auto oldest = std::min_element(kept_.begin(), kept_.end(), [](const auto& a, const auto& b) {
      return a.second.lastUsed < b.second.lastUsed;
    });
    kept_.erase(oldest);
  }
  Connection* c = conn->get();
  kept_[key] = Kept{std::move(*conn), support::Clock::now()};
  // What an earlier install left on this TV goes now that the connection stands.
  if (auto left = cleanup_.find(key); left != cleanup_.end()) {
    std::string line;
    for (const auto& command : left->second) line += (line.empty() ? "" : "; ") + command;
    auto limit = support::withDeadline(ctx, timings_.shell);
    if (!plainShell(limit, *c, line).error) cleanup_.erase(left);
  }
  return c;
}

void BuiltInEngine::release(const Target& target) {
  auto it = kept_.find(target.text());
  if (it == kept_.end()) return;
  if (it->second.conn->broken()) {
    kept_.erase(it);
  } else {
    it->second.lastUsed = support::Clock::now();
  }
}

std::expected<Connection*, service::Outcome> BuiltInEngine::readyToInstall(
    const support::Context& ctx, const Target& target, const InstallReport& report) {
  using service::Outcome;
  report.stage(Step::connecting,
               std::string(kConnectingTo) + target.text() + std::string(support::kEllipsis));
  auto conn = session(ctx, target, timings_.approval,
                      [&] { report.stage(Step::awaitingApproval, kApprovePrompt); });
  if (!conn) {
    switch (conn.error().kind) {
      case Failure::cancelled:
        return std::unexpected(Outcome::failure(kCancelled, ErrorKind::canceled));
      case Failure::notApproved:
        return std::unexpected(
            Outcome::failure(kAuthorizationTimedOut, ErrorKind::approvalTimedOut));
      case Failure::unreachable:
        if (conn.error().reason.is(ErrorKind::keyUnavailable) &&
            conn.error().reason.text().starts_with(kKeyUnavailable)) {
          return std::unexpected(Outcome::failure(conn.error().reason));
        }
        return std::unexpected(
            Outcome::failure(couldNotConnect(conn.error().reason), conn.error().reason));
    }
  }
  report.stage(Step::connected, std::string(kConnectedTo) + target.text());
  if (report.check) {
    ConnectionShell tv(**conn, timings_.shell);
    auto stop = report.check(ctx, tv);
    // The check ran on the connection: one it broke is not kept.
    if (stop) {
      release(target);
      return std::unexpected(*stop);
    }
    if (ctx.done()) {
      release(target);
      return std::unexpected(Outcome::failure(kCancelled, ErrorKind::canceled));
    }
  }
  return *conn;
}

service::Outcome BuiltInEngine::install(const support::Context& ctx, const Target& target,
                                        const ApkSource& apk, const InstallReport& report) {
  using service::Outcome;
  std::lock_guard lock(mu_);
  auto ready = readyToInstall(ctx, target, report);
  if (!ready) return ready.error();
  ReleaseAtEnd release{*this, target};

  Connection& c = **ready;
  TransferFn transfer = installerTransfer(report);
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
    bool leftBehind = false;
    installed = pushInstall(limit, c, apk.path, transfer, &leftBehind);
    if (leftBehind) cleanup_[target.text()].insert("rm -f " + std::string(kPushPath));
  }
  if (ctx.done()) return Outcome::failure(kCancelled, ErrorKind::canceled);
  return judgeInstall(installed);
}

service::Outcome BuiltInEngine::installSplits(const support::Context& ctx, const Target& target,
                                              const SplitApp& app, const InstallReport& report) {
  using service::Outcome;
  std::lock_guard lock(mu_);
  auto ready = readyToInstall(ctx, target, report);
  if (!ready) return ready.error();
  ReleaseAtEnd release{*this, target};

  Connection& c = **ready;
  TransferFn transfer = installerTransfer(report);
  report.stage(Step::transferring, kInstalling);
  auto limit = support::withDeadline(ctx, timings_.install);
  bool cmd = c.device().banner.has("cmd");
  std::vector<std::string> cleanup;
  auto installed = sessionInstall(limit, c, app, cmd, transfer, &cleanup);
  if (!cleanup.empty()) {
    // Most often the connection broke under the install: a new one undoes it now, before
    // the bridge may close, and else the next one to this TV does.
    cleanup_[target.text()].insert(cleanup.begin(), cleanup.end());
    this->release(target);
    auto again = support::withDeadline(support::Context::background(), kCleanupLimit);
    (void)session(again, target, kCleanupLimit, {});
  }
  if (ctx.done()) return Outcome::failure(kCancelled, ErrorKind::canceled);
  auto outcome = judgeInstall(installed);
  if (!outcome.succeeded() || app.files.empty()) return outcome;

  // The app is there; its expansion files follow.
  report.stage(Step::transferring, kCopyingFiles);
  std::uint64_t total = 0, before = 0;
  for (const auto& file : app.files) total += file.size;
  for (const auto& file : app.files) {
    auto copied = [&]() -> support::Status {
      auto source = file.open();
      if (!source) return std::unexpected(source.error());
      return pushBytes(limit, c, **source, file.size, file.devicePath,
                       [&](std::uint64_t done, std::uint64_t) {
                         if (report.transfer) report.transfer(before + done, total);
                       });
    }();
    if (!copied) {
      if (ctx.done()) return Outcome::failure(kCancelled, ErrorKind::canceled);
      return Outcome::failure(std::string(kFilesNotCopied) + copied.error().text() + ".",
                              ErrorKind::filesNotCopied);
    }
    before += file.size;
  }
  return outcome;
}

RunResult BuiltInEngine::shell(const support::Context& ctx, const Target& target,
                               const std::string& command) {
  std::lock_guard lock(mu_);
  auto conn = session(ctx, target, timings_.shellApproval, [] {});
  if (!conn) {
    const auto& reason = conn.error().reason;
    switch (conn.error().kind) {
      case Failure::notApproved:
        return RunResult{{},
                         support::Error(std::string(kApproveAndRetry), ErrorKind::approvalNeeded)};
      case Failure::cancelled:
        return RunResult{{}, support::Error(std::string(kTimedOutOrClosed), ErrorKind::canceled)};
      case Failure::unreachable:
        if (reason.is(ErrorKind::tvWantsPairing)) {
          return RunResult{{}, support::Error(std::string(kWantsPairing), reason.kind())};
        }
        if (reason.is(ErrorKind::keyUnavailable) && reason.text().starts_with(kKeyUnavailable)) {
          return RunResult{{}, reason};
        }
        return RunResult{
            {},
            support::Error(std::string(kCouldNotConnect) + ": " + reason.text(), reason.kind())};
    }
  }
  ReleaseAtEnd release{*this, target};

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
