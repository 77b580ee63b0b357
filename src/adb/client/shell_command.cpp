#include "adb/client/services.hpp"
#include "adb/client/wire.hpp"

namespace kestrova::adb::client {
namespace {

constexpr std::string_view kNoExitStatus = "the Fire TV ended the command without an exit status";

}  // namespace

RunResult shellCommand(const support::Context& ctx, Connection& conn, const std::string& command) {
  bool v2 = conn.device().banner.has("shell_v2");
  auto stream = conn.openStream(ctx, (v2 ? "shell,v2,raw:" : "shell:") + command);
  if (!stream) return {{}, stream.error()};
  limitedOutput sink;
  std::optional<int> exitStatus;
  std::optional<support::Error> error;
  // The command gets no input, as under the tool (its stdin is the null device): one that
  // reads it (cat, read) sees its end at once instead of waiting for the time limit.
  if (v2) {
    if (auto closed = stream->write(ctx, wire::shell2::encode(wire::shell2::kCloseStdin, {}));
        !closed && !closed.error().is(support::ErrorKind::streamClosed)) {
      error = closed.error();
    }
  }
  wire::shell2::Decoder decoder(wire::kMaxPayload);
  // Once the cap is reached nothing more is kept: the command is left, and what it printed
  // comes back with the marker at once.
  while (!exitStatus && !error && !sink.truncated) {
    auto piece = stream->read(ctx);
    if (!piece) {
      error = piece.error();
      break;
    }
    if (!*piece) break;
    if (!v2) {
      sink.Write(**piece);
      continue;
    }
    decoder.feed(**piece);
    for (;;) {
      // A device that sends a flood of tiny packets must not hold us past our deadline.
      if (auto ended = ctx.err()) {
        error = *ended;
        break;
      }
      auto packet = decoder.next();
      if (!packet) {
        error = packet.error();
        break;
      }
      if (!*packet) break;
      auto& p = **packet;
      if (p.id == wire::shell2::kStdout || p.id == wire::shell2::kStderr) {
        sink.Write(p.data);
        if (sink.truncated) break;
      } else if (p.id == wire::shell2::kExit) {
        exitStatus = p.data.empty() ? 255 : int(std::uint8_t(p.data[0]));
        break;
      }
    }
  }
  stream->close(ctx);
  if (error) return {sink.String(), error};
  if (sink.truncated && !exitStatus) return {sink.String(), std::nullopt};
  if (v2 && !exitStatus) {
    return {sink.String(),
            support::Error(std::string(kNoExitStatus), support::ErrorKind::tvDropped)};
  }
  if (exitStatus && *exitStatus != 0) {
    return {sink.String(), support::Error("exit status " + std::to_string(*exitStatus),
                                          support::ErrorKind::commandFailed)};
  }
  return {sink.String(), std::nullopt};
}

}  // namespace kestrova::adb::client
