#pragma once

// The sync service's framing (SYNC.TXT): each request is a four-letter id and a
// little-endian 32-bit length, followed by that many bytes; the device answers a finished
// SEND with OKAY and a zero word, or FAIL, a length and the reason. Pure functions over
// bytes, like the wire codec beside it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace kestrova::adb::client::sync {

// The largest DATA piece the protocol allows.
inline constexpr std::size_t kDataMax = 64 * 1024;
inline constexpr std::size_t kHeaderSize = 8;
// The longest failure reason we keep; adbd's are a line of text.
inline constexpr std::size_t kReasonMax = 4096;

// A request header: id ("SEND", "DATA", "DONE", "QUIT", ...) and the length word.
std::string header(std::string_view id, std::uint32_t length);
// SEND for path with the file mode, as "path,mode" in decimal.
std::string send(std::string_view path, std::uint32_t mode);
// DONE carries the file's modification time, seconds since 1970.
std::string done(std::uint32_t mtime);

// The device's answer to a SEND.
struct Status {
  bool ok = false;
  std::string reason;  // FAIL's text
};

// Reads the answer from the bytes the device sent so far: none while more are needed; an
// error for anything but OKAY or a FAIL whose length fits kReasonMax. `used` is set to the
// bytes the answer took.
support::Result<std::optional<Status>> parseStatus(std::string_view bytes,
                                                   std::size_t* used = nullptr);

}  // namespace kestrova::adb::client::sync
