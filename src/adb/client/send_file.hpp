#pragma once

// Reading an APK for a transfer: its size, and its bytes a piece at a time.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "adb/engine.hpp"
#include "platform/files.hpp"
#include "support/context.hpp"
#include "support/error.hpp"
#include "support/io.hpp"
#include "support/watermark.hpp"

namespace kestrova::adb::client {

support::Result<std::uint64_t> fileSize(const std::string& path);

// Sends the file's bytes through send(piece), a piece of at most pieceSize at a time. Of a
// growing file, only released bytes are read, a full piece at a time while more come.
// `between` runs before each piece; a failure there stops the transfer.
support::Status sendFile(const support::Context& ctx, const ApkSource& apk, std::uint64_t total,
                         std::size_t pieceSize, const TransferFn& transfer,
                         const std::function<support::Status(std::string_view)>& send,
                         const std::function<support::Status()>& between = {});

// An open file read front to back, as a Reader.
class FileReader : public support::Reader {
 public:
  explicit FileReader(platform::File& file) : file_(file) {}
  support::Result<std::size_t> read(std::span<char> buf) override { return file_.read(buf); }

 private:
  platform::File& file_;
};

// The same for total bytes from source, which must hold at least that many; released, when
// given, says how far the source may be read.
support::Status sendBytes(const support::Context& ctx, support::Reader& source, std::uint64_t total,
                          std::size_t pieceSize, const TransferFn& transfer,
                          const std::function<support::Status(std::string_view)>& send,
                          const std::function<support::Status()>& between = {},
                          const support::Watermark* released = nullptr);

}  // namespace kestrova::adb::client
