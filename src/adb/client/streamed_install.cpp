#include "adb/client/send_file.hpp"
#include "adb/client/service_answer.hpp"
#include "adb/client/services.hpp"

namespace kestrova::adb::client {

RunResult streamedInstall(const support::Context& ctx, Connection& conn, const ApkSource& apk,
                          const TransferFn& transfer) {
  support::Result<std::uint64_t> size;
  if (apk.released) {
    auto first = apk.released->waitFor(ctx, 1);
    if (!first) return {{}, first.error()};
    size = first->total;
  } else {
    size = fileSize(apk.path);
  }
  if (!size) return {{}, size.error()};
  auto stream = conn.openStream(ctx, "exec:cmd package install -r -S " + std::to_string(*size));
  if (!stream) return {{}, stream.error()};
  auto sent = sendFile(ctx, apk, *size, conn.maxWrite(), transfer,
                       [&](std::string_view piece) { return stream->write(ctx, piece); });
  if (!sent && !sent.error().is(support::ErrorKind::streamClosed)) {
    // Our side stopped: the package manager still waits for bytes, and a stream closed
    // short makes it install nothing.
    stream->close(ctx);
    return {{}, sent.error()};
  }
  // A package manager that gives up early closes the stream; its answer still waits.
  std::string answer;
  auto read = readToEnd(ctx, *stream, answer);
  stream->close(ctx);
  if (!read) return {std::move(answer), read.error()};
  return judged(std::move(answer));
}

}  // namespace kestrova::adb::client
