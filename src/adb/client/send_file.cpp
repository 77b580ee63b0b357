#include "adb/client/send_file.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "adb/client/services.hpp"
#include "platform/files.hpp"

namespace kestrova::adb::client {

support::Result<std::uint64_t> fileSize(const std::string& path) {
  // Our paths are UTF-8; a char8_t path keeps Windows from reading them in the ANSI code page.
  std::u8string u8(reinterpret_cast<const char8_t*>(path.data()), path.size());
  std::error_code ec;
  auto size = std::filesystem::file_size(std::filesystem::path(u8), ec);
  if (ec) return support::fail("cannot read the APK: " + ec.message(), support::ErrorKind::system);
  return std::uint64_t(size);
}

support::Status sendFile(const support::Context& ctx, const ApkSource& apk, std::uint64_t total,
                         std::size_t pieceSize, const TransferFn& transfer,
                         const std::function<support::Status(std::string_view)>& send,
                         const std::function<support::Status()>& between) {
  auto file = platform::File::openRead(apk.path);
  if (!file) return support::fail(support::Error::wrap("cannot read the APK: ", file.error()));
  FileReader reader(*file);
  return sendBytes(ctx, reader, total, pieceSize, transfer, send, between, apk.released);
}

support::Status sendBytes(const support::Context& ctx, support::Reader& source, std::uint64_t total,
                          std::size_t pieceSize, const TransferFn& transfer,
                          const std::function<support::Status(std::string_view)>& send,
                          const std::function<support::Status()>& between,
                          const support::Watermark* released) {
  std::vector<char> buffer(pieceSize);
  std::uint64_t done = 0;
  std::uint64_t reported = 0;
  if (transfer) transfer(0, total);
  while (done < total) {
    // The file may already hold bytes beyond the mark that are not checked yet: a whole
    // piece must be released (or the rest of the file) before one is read.
    if (released) {
      auto mark = released->waitFor(ctx, std::min<std::uint64_t>(total, done + pieceSize));
      if (!mark) return std::unexpected(mark.error());
    }
    if (between) {
      if (auto ok = between(); !ok) return ok;
    }
    auto want = std::size_t(std::min<std::uint64_t>(pieceSize, total - done));
    auto got = source.read(std::span<char>(buffer.data(), want));
    if (!got) return support::fail(support::Error::wrap("cannot read the APK: ", got.error()));
    if (*got == 0)
      return support::fail("the APK changed while it was sent", support::ErrorKind::system);
    std::size_t n = *got;
    if (auto sent = send(std::string_view(buffer.data(), n)); !sent) return sent;
    done += n;
    if (transfer && (done - reported >= kTransferReportStep || done == total)) {
      transfer(done, total);
      reported = done;
    }
  }
  return {};
}

}  // namespace kestrova::adb::client
