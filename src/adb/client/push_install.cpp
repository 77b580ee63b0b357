#include <algorithm>
#include <chrono>

#include "adb/client/send_file.hpp"
#include "adb/client/service_answer.hpp"
#include "adb/client/services.hpp"
#include "adb/client/sync.hpp"
#include "platform/files.hpp"

namespace kestrova::adb::client {
namespace {

constexpr std::uint32_t kPushMode = 0644;
constexpr std::string_view kRefusedFile = "the Fire TV refused the file: ";

// Reads the device's answer to our SEND until it is whole. A FAIL that came early, while
// we still sent, is read the same way: it waits on the stream.
support::Result<sync::Status> readStatus(const support::Context& ctx, Stream& stream) {
  std::string reply;
  for (;;) {
    auto status = sync::parseStatus(reply);
    if (!status) return std::unexpected(status.error());
    if (*status) return **status;
    auto got = stream.read(ctx);
    if (!got) return std::unexpected(got.error());
    if (!*got) return support::fail(std::string(kStreamClosed), support::ErrorKind::streamClosed);
    reply.append(**got);
  }
}

support::Status refused(const sync::Status& status) {
  return support::fail(std::string(kRefusedFile) + status.reason,
                       support::ErrorKind::installRefused);
}

std::uint32_t secondsSinceEpoch() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

}  // namespace

support::Status pushBytes(const support::Context& ctx, Connection& conn, support::Reader& source,
                          std::uint64_t size, std::string_view devicePath,
                          const TransferFn& transfer) {
  auto stream = conn.openStream(ctx, "sync:");
  if (!stream) return std::unexpected(stream.error());

  auto push = [&]() -> support::Status {
    if (auto s = stream->write(ctx, sync::send(devicePath, kPushMode)); !s) return s;
    std::size_t piece = std::min(sync::kDataMax, conn.maxWrite() - sync::kHeaderSize);
    std::string message;
    // adbd answers a failed write (a full disk, say) at once with FAIL, before our DONE:
    // looked for between pieces, it stops the rest of the file from going out for nothing.
    auto earlyFailure = [&]() -> support::Status {
      if (!stream->hasIncoming()) return {};
      auto status = readStatus(ctx, *stream);
      if (!status) return std::unexpected(status.error());
      if (!status->ok) return refused(*status);
      return support::fail("the Fire TV answered the file transfer before it ended",
                           support::ErrorKind::protocol);
    };
    auto sent = sendBytes(
        ctx, source, size, piece, transfer,
        [&](std::string_view data) {
          message = sync::header("DATA", std::uint32_t(data.size()));
          message.append(data);
          return stream->write(ctx, message);
        },
        earlyFailure);
    if (!sent) {
      // The device may have closed the stream after its FAIL: its reason beats ours.
      if (sent.error().is(support::ErrorKind::streamClosed) || stream->hasIncoming()) {
        if (auto status = readStatus(ctx, *stream); status && !status->ok) return refused(*status);
      }
      return sent;
    }
    if (auto s = stream->write(ctx, sync::done(secondsSinceEpoch())); !s) return s;
    auto status = readStatus(ctx, *stream);
    if (!status) return std::unexpected(status.error());
    if (!status->ok) return refused(*status);
    return {};
  };
  auto pushed = push();
  if (pushed) (void)stream->write(ctx, sync::header("QUIT", 0));
  stream->close(ctx);
  return pushed;
}

RunResult pushInstall(const support::Context& ctx, Connection& conn, const std::string& apkPath,
                      const TransferFn& transfer, bool* leftBehind) {
  auto size = fileSize(apkPath);
  if (!size) return {{}, size.error()};
  auto file = platform::File::openRead(apkPath);
  if (!file) return {{}, support::Error::wrap("cannot read the APK: ", file.error())};
  FileReader reader(*file);
  auto pushed = pushBytes(ctx, conn, reader, *size, kPushPath, transfer);

  RunResult result;
  if (!pushed) {
    result = {{}, pushed.error()};
  } else {
    auto installed = plainShell(ctx, conn, "pm install -r " + std::string(kPushPath));
    result = installed.error ? std::move(installed) : judged(std::move(installed.output));
  }
  // The copy goes whatever happened, as long as the connection still stands; otherwise the
  // next connection to this TV removes it.
  auto removed = plainShell(ctx, conn, "rm -f " + std::string(kPushPath));
  if (leftBehind) *leftBehind = removed.error.has_value();
  return result;
}

}  // namespace kestrova::adb::client
