#include "adb/client/service_answer.hpp"

#include "adb/client/services.hpp"
#include "adb/outcome.hpp"

namespace kestrova::adb::client {
namespace {

constexpr std::string_view kNoPackageManagerAnswer = "the package manager gave no answer";

}  // namespace

support::Status readToEnd(const support::Context& ctx, Stream& stream, std::string& answer) {
  for (;;) {
    auto piece = stream.read(ctx);
    if (!piece) return std::unexpected(piece.error());
    if (!*piece) return {};
    answer.append(**piece);
    if (answer.size() > kAnswerTail) answer.erase(0, answer.size() - kAnswerTail);
  }
}

RunResult judged(std::string answer) {
  if (packageManagerSucceeded(answer)) return {std::move(answer), std::nullopt};
  if (answer.empty()) {
    return {std::move(answer), support::Error(std::string(kNoPackageManagerAnswer),
                                              support::ErrorKind::installUnclear)};
  }
  return {std::move(answer), support::Error("exit status 1", support::ErrorKind::installRefused)};
}

RunResult plainShell(const support::Context& ctx, Connection& conn, const std::string& command) {
  return runService(ctx, conn, "shell:" + command);
}

RunResult runService(const support::Context& ctx, Connection& conn, const std::string& service) {
  auto stream = conn.openStream(ctx, service);
  if (!stream) return {{}, stream.error()};
  std::string answer;
  auto read = readToEnd(ctx, *stream, answer);
  stream->close(ctx);
  if (!read) return {std::move(answer), read.error()};
  return {std::move(answer), std::nullopt};
}

}  // namespace kestrova::adb::client
