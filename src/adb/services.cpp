/*
 * Runs installs and shell commands over an open Connection by opening device streams and reading
 * their answers, and reports each result as a RunResult the way the adb tool would.
 * streamedInstall sends the file on one exec stream. pushInstall copies it over the sync protocol,
 * then runs pm install and rm on separate shell streams. Both share sendFile, which reads the file
 * piece by piece, waits on the Watermark of a growing file and reports progress. shellCommand
 * either decodes shell v2 frames to get the exit status or collects the plain byte stream.
 */
#include "adb/services.hpp"

#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/files.hpp"

namespace kestrova::adb {
namespace {

constexpr std::size_t kAnswerTail = 64 * 1024;
constexpr std::size_t kSyncDataMax = 64 * 1024;  // the sync protocol's largest DATA piece
constexpr std::string_view kNoAnswer = "the package manager gave no answer";
constexpr std::string_view kNoExitStatus = "the Fire TV ended the command without an exit status";

support::Result<std::uint64_t> fileSize(const std::string& path) {
  // Our paths are UTF-8; a char8_t path keeps Windows from reading them in the ANSI code page.
  std::u8string u8(reinterpret_cast<const char8_t*>(path.data()), path.size());
  std::error_code ec;
  auto size = std::filesystem::file_size(std::filesystem::path(u8), ec);
  if (ec) return support::fail("cannot read the APK: " + ec.message());
  return std::uint64_t(size);
}

// Little-endian: 5 becomes the bytes 05 00 00 00.
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}

// Four-byte id followed by the length word, so syncHeader("DONE", 0) is eight bytes.
std::string syncHeader(std::string_view id, std::uint32_t length) {
  std::string h(id);
  put32(h, length);
  return h;
}

// Keeps the last kAnswerTail bytes of what a service printed.
void keepTail(std::string& kept, std::string_view more) {
  kept.append(more);
  // Erasing from the front keeps the newest bytes, where the package manager's verdict is printed.
  if (kept.size() > kAnswerTail) kept.erase(0, kept.size() - kAnswerTail);
}

// Reads a service's answer until the device closes the stream.
support::Status readToEnd(const support::Context& ctx, Connection& conn, std::uint32_t id,
                          std::string& answer) {
  for (;;) {
    // A read can fail, return an empty optional once the device has closed the stream (a normal
    // end), or return a piece.
    auto piece = conn.read(ctx, id);
    if (!piece) return std::unexpected(piece.error());
    if (!*piece) return {};
    keepTail(answer, **piece);
  }
}

// Sends the file's bytes through send(piece), a piece of at most pieceSize at a time. Of a
// growing file, only released bytes are read, a full piece at a time while more come.
support::Status sendFile(const support::Context& ctx, const ApkFile& apk, std::uint64_t total,
                         std::size_t pieceSize, const TransferFn& transfer,
                         const std::function<support::Status(std::string_view)>& send) {
  auto file = platform::File::openRead(apk.path);
  if (!file) return support::fail(support::Error::wrap("cannot read the APK: ", file.error()));
  std::vector<char> buffer(pieceSize);
  std::uint64_t done = 0;
  std::uint64_t reported = 0;
  if (transfer) transfer(0, total);
  while (done < total) {
    std::uint64_t ready = total;
    if (apk.released) {
      // Waits until the next full piece, or the end of the file, is released. For example, with
      // total 1000, done 0 and pieceSize 256 it waits for level 256; a level past total is
      // clipped.
      auto mark = apk.released->waitFor(ctx, std::min<std::uint64_t>(total, done + pieceSize));
      if (!mark) return std::unexpected(mark.error());
      ready = std::min(mark->level, total);
    }
    // The read never asks for more than has been released and not yet sent, so no unreleased bytes
    // are read.
    std::span<char> room(buffer.data(),
                         std::size_t(std::min<std::uint64_t>(buffer.size(), ready - done)));
    auto got = file->read(room);
    if (!got) return support::fail(support::Error::wrap("cannot read the APK: ", got.error()));
    // A zero read before total means the file holds fewer bytes than the size announced to the
    // device.
    if (*got == 0) return support::fail("the APK changed while it was sent");
    std::size_t n = std::size_t(std::min<std::uint64_t>(*got, total - done));
    if (auto sent = send(std::string_view(buffer.data(), n)); !sent) return sent;
    done += n;
    // With 64 KiB pieces and a 256 KiB step, progress is reported every fourth piece and once more
    // at the end.
    if (transfer && (done - reported >= kTransferReportStep || done == total)) {
      transfer(done, total);
      reported = done;
    }
  }
  return {};
}

// A failure with no text at all gets kNoAnswer; any other failure gets "exit status 1", the same
// message the tool would produce.
RunResult judged(std::string answer, bool success) {
  if (success) return {std::move(answer), std::nullopt};
  if (answer.empty()) return {std::move(answer), support::Error(std::string(kNoAnswer))};
  return {std::move(answer), support::Error("exit status 1")};
}

// Runs a shell: command to its end and gives what it printed.
RunResult plainShell(const support::Context& ctx, Connection& conn, const std::string& command) {
  auto id = conn.openStream(ctx, "shell:" + command);
  if (!id) return {{}, id.error()};
  std::string answer;
  auto read = readToEnd(ctx, conn, *id, answer);
  // The stream is closed even when reading failed, and the partial answer is still returned.
  conn.closeStream(ctx, *id);
  if (!read) return {std::move(answer), read.error()};
  return {std::move(answer), std::nullopt};
}

}  // namespace

RunResult streamedInstall(const support::Context& ctx, Connection& conn, const ApkFile& apk,
                          const TransferFn& transfer) {
  support::Result<std::uint64_t> size;
  // A growing file's size is the Watermark's total, which is known once its first byte is
  // released; waitFor blocks until then.
  if (apk.released) {
    auto first = apk.released->waitFor(ctx, 1);
    if (!first) return {{}, first.error()};
    size = first->total;
  } else {
    size = fileSize(apk.path);
  }
  if (!size) return {{}, size.error()};
  // -S tells the package manager exactly how many bytes will follow, so size must match what
  // sendFile delivers.
  auto id = conn.openStream(ctx, "exec:cmd package install -r -S " + std::to_string(*size));
  if (!id) return {{}, id.error()};
  auto sent = sendFile(ctx, apk, *size, conn.maxWrite(), transfer, [&](std::string_view piece) {
    return conn.write(ctx, *id, piece);
  });
  // kStreamClosed means the device closed the stream first, so execution falls through to read its
  // answer instead of failing.
  if (!sent && sent.error().text() != Connection::kStreamClosed) {
    // Our side stopped: the package manager still waits for bytes, and a stream closed
    // short makes it install nothing.
    conn.closeStream(ctx, *id);
    return {{}, sent.error()};
  }
  // A package manager that gives up early closes the stream; its answer still waits.
  std::string answer;
  auto read = readToEnd(ctx, conn, *id, answer);
  conn.closeStream(ctx, *id);
  if (!read) return {std::move(answer), read.error()};
  // Only an answer that begins with the success word counts here.
  bool success = answer.starts_with("Success");
  return judged(std::move(answer), success);
}

RunResult pushInstall(const support::Context& ctx, Connection& conn, const std::string& apkPath,
                      const TransferFn& transfer) {
  auto size = fileSize(apkPath);
  if (!size) return {{}, size.error()};
  auto id = conn.openStream(ctx, "sync:");
  if (!id) return {{}, id.error()};

  auto push = [&]() -> support::Status {
    std::string target = std::string(kPushPath) + ",33188";  // mode 0644
    if (auto s = conn.write(ctx, *id, syncHeader("SEND", std::uint32_t(target.size())) + target);
        !s) {
      return s;
    }
    // Eight bytes are left for the DATA header so that header and data fit in one write: with a
    // maxWrite of 4096, pieces are 4088 bytes.
    std::size_t piece = std::min(kSyncDataMax, conn.maxWrite() - 8);
    std::string message;
    auto sent = sendFile(ctx, ApkFile{apkPath}, *size, piece, transfer, [&](std::string_view data) {
      // message is reused for every piece, so its buffer is not reallocated each time.
      message = syncHeader("DATA", std::uint32_t(data.size()));
      message.append(data);
      return conn.write(ctx, *id, message);
    });
    if (!sent) return sent;
    if (auto s = conn.write(ctx, *id, syncHeader("DONE", 0)); !s) return s;
    // The answer: "OKAY" and a zero word, or "FAIL", a length and the reason.
    std::string reply;
    // Reads until the 8-byte id and length have arrived, and gives up collecting after more than 8
    // + 4096 bytes.
    while (reply.size() < 8) {
      auto got = conn.read(ctx, *id);
      if (!got) return std::unexpected(got.error());
      if (!*got) return support::fail(std::string(Connection::kStreamClosed));
      reply.append(**got);
      if (reply.size() > 8 + 4096) break;
    }
    if (reply.starts_with("OKAY")) return {};
    // substr(8) skips the id and length word, leaving the reason text.
    if (reply.starts_with("FAIL")) return support::fail("the Fire TV refused the file: " + reply.substr(8));
    return support::fail("the Fire TV answered the file transfer with something unexpected");
  };
  auto pushed = push();
  // QUIT is sent only after a successful push; on failure the stream is simply closed.
  if (pushed) (void)conn.write(ctx, *id, syncHeader("QUIT", 0));
  conn.closeStream(ctx, *id);

  RunResult result;
  if (!pushed) {
    result = {{}, pushed.error()};
  } else {
    auto installed = plainShell(ctx, conn, "pm install -r " + std::string(kPushPath));
    if (installed.error) {
      result = std::move(installed);
    } else {
      // Unlike streamedInstall, success here is the word appearing anywhere in the output.
      bool success = installed.output.find("Success") != std::string::npos;
      result = judged(std::move(installed.output), success);
    }
  }
  // The copy goes whatever happened, as long as the connection still stands.
  (void)plainShell(ctx, conn, "rm -f " + std::string(kPushPath));
  return result;
}

RunResult shellCommand(const support::Context& ctx, Connection& conn, const std::string& command) {
  // Shell v2 is used only when the device's banner lists that feature.
  bool v2 = conn.device().banner.has("shell_v2");
  auto id = conn.openStream(ctx, (v2 ? "shell,v2,raw:" : "shell:") + command);
  if (!id) return {{}, id.error()};
  limitedOutput sink;
  wire::shell2::Decoder decoder(wire::kMaxPayload);
  std::optional<int> exitStatus;
  std::optional<support::Error> error;
  // Ends on an exit packet, an error, or the device closing the stream.
  while (!exitStatus && !error) {
    auto piece = conn.read(ctx, *id);
    if (!piece) {
      error = piece.error();
      break;
    }
    // For v2, a close without an exit packet becomes kNoExitStatus below.
    if (!*piece) break;
    if (!v2) {
      sink.Write(**piece);
      continue;
    }
    decoder.feed(**piece);
    for (;;) {
      auto packet = decoder.next();
      if (!packet) {
        error = packet.error();
        break;
      }
      // The decoder needs more bytes before it has a whole packet.
      if (!*packet) break;
      auto& p = **packet;
      if (p.id == wire::shell2::kStdout || p.id == wire::shell2::kStderr) {
        sink.Write(p.data);
      } else if (p.id == wire::shell2::kExit) {
        // An empty exit packet counts as 255; otherwise the first byte is read unsigned, so 0x01
        // gives 1.
        exitStatus = p.data.empty() ? 255 : int(std::uint8_t(p.data[0]));
        break;
      }
    }
  }
  conn.closeStream(ctx, *id);
  if (error) return {sink.String(), error};
  if (v2 && !exitStatus) return {sink.String(), support::Error(std::string(kNoExitStatus))};
  if (exitStatus && *exitStatus != 0) {
    return {sink.String(), support::Error("exit status " + std::to_string(*exitStatus))};
  }
  return {sink.String(), std::nullopt};
}

}  // namespace kestrova::adb
