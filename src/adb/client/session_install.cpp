#include <charconv>
#include <string>
#include <vector>

#include "adb/client/send_file.hpp"
#include "adb/client/service_answer.hpp"
#include "adb/client/services.hpp"
#include "adb/messages.hpp"

namespace kestrova::adb::client {
namespace {

using support::ErrorKind;
using text::kCancelled;

// A session left open is abandoned even when the operation itself was cancelled (the
// bridge is closing): this long, and no longer.
constexpr auto kAbandonLimit = std::chrono::seconds(3);

// The session's number from "Success: created install session [1234]".
std::optional<std::string> sessionId(std::string_view answer) {
  auto open = answer.find("created install session [");
  if (open == std::string_view::npos) return std::nullopt;
  open = answer.find('[', open) + 1;
  auto close = answer.find(']', open);
  if (close == std::string_view::npos || close == open) return std::nullopt;
  auto id = answer.substr(open, close - open);
  unsigned long long value = 0;
  auto [end, err] = std::from_chars(id.data(), id.data() + id.size(), value);
  if (err != std::errc() || end != id.data() + id.size()) return std::nullopt;
  return std::string(id);
}

bool said(std::string_view answer, std::string_view word) {
  return answer.find(word) != std::string_view::npos;
}

// A step's answer that did not say what the step needed: the package manager's words stand
// in the outcome, judged as an install's answer is.
RunResult refusedStep(std::string answer) {
  auto result = judged(std::move(answer));
  if (!result.error) {
    result.error = support::Error("the package manager gave no session", ErrorKind::installUnclear);
  }
  return result;
}

}  // namespace

RunResult sessionInstall(const support::Context& ctx, Connection& conn, const SplitApp& app,
                         bool cmd, const TransferFn& transfer, std::vector<std::string>* cleanup) {
  std::uint64_t total = 0;
  for (const auto& piece : app.pieces) total += piece.size;
  const std::string pm = cmd ? "cmd package " : "pm ";
  auto run = [&](const support::Context& c, const std::string& command) {
    return cmd ? runService(c, conn, "exec:" + pm + command) : plainShell(c, conn, pm + command);
  };

  auto created = run(ctx, "install-create -r -S " + std::to_string(total));
  if (created.error) return created;
  auto id = sessionId(created.output);
  if (!id) return refusedStep(std::move(created.output));

  std::uint64_t before = 0;  // the bytes of the pieces already sent
  TransferFn counted = [&](std::uint64_t done, std::uint64_t) {
    if (transfer) transfer(before + done, total);
  };
  std::vector<std::string> pushed;
  const RunResult cancelled{{}, support::Error(std::string(kCancelled), ErrorKind::canceled)};
  // Writes every piece; the first failure comes back.
  auto writePieces = [&]() -> std::optional<RunResult> {
    for (std::size_t i = 0; i < app.pieces.size(); ++i) {
      const auto& piece = app.pieces[i];
      // A cancelled operation leaves the connection as it is, for the abandon.
      if (ctx.done()) return cancelled;
      auto source = piece.open();
      if (!source) return RunResult{{}, source.error()};
      if (ctx.done()) return cancelled;
      RunResult written;
      if (cmd) {
        auto stream =
            conn.openStream(ctx, "exec:cmd package install-write -S " + std::to_string(piece.size) +
                                     " " + *id + " " + piece.name + " -");
        if (!stream) return RunResult{{}, stream.error()};
        auto sent = sendBytes(ctx, **source, piece.size, conn.maxWrite(), counted,
                              [&](std::string_view bytes) { return stream->write(ctx, bytes); });
        if (!sent && !sent.error().is(ErrorKind::streamClosed)) {
          stream->close(ctx);
          return RunResult{{}, sent.error()};
        }
        std::string answer;
        auto read = readToEnd(ctx, *stream, answer);
        stream->close(ctx);
        if (!read) return RunResult{std::move(answer), read.error()};
        written = {std::move(answer), std::nullopt};
      } else {
        std::string path = std::string(kPiecePushPrefix) + std::to_string(i) + ".apk";
        pushed.push_back(path);
        auto copied = pushBytes(ctx, conn, **source, piece.size, path, counted);
        if (!copied) return RunResult{{}, copied.error()};
        written = plainShell(ctx, conn,
                             "pm install-write -S " + std::to_string(piece.size) + " " + *id + " " +
                                 piece.name + " " + path);
        if (written.error) return written;
      }
      if (!said(written.output, "Success")) return refusedStep(std::move(written.output));
      before += piece.size;
    }
    return std::nullopt;
  };

  RunResult result;
  bool committed = false;
  if (auto failed = writePieces()) {
    result = std::move(*failed);
  } else if (ctx.done()) {
    result = cancelled;
  } else {
    auto commit = run(ctx, "install-commit " + *id);
    committed = !commit.error;
    result = commit.error ? std::move(commit) : judged(std::move(commit.output));
  }
  // A session that was not committed would stay open on the TV for days, holding what was
  // written; so it is abandoned even when the operation was cancelled, within a limit.
  auto limit = support::withDeadline(support::Context::background(), kAbandonLimit);
  if (!committed) {
    std::string abandon = "install-abandon " + *id;
    auto abandoned = run(limit, abandon);
    if ((abandoned.error || !said(abandoned.output, "Success")) && cleanup) {
      cleanup->push_back("pm " + abandon);
    }
  }
  if (!pushed.empty()) {
    std::string rm = "rm -f";
    for (const auto& path : pushed) rm += " " + path;
    auto removed = plainShell(limit, conn, rm);
    if (removed.error && cleanup) cleanup->push_back(rm);
  }
  return result;
}

}  // namespace kestrova::adb::client
