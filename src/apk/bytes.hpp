#pragma once

// Little-endian fields of the ZIP and Android resource formats, read from bytes already
// checked to be long enough.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrova::apk::bytes {

inline std::uint16_t u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(std::uint8_t(b[at]) | std::uint8_t(b[at + 1]) << 8);
}

inline std::uint32_t u32(std::string_view b, std::size_t at) {
  return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8 |
         std::uint32_t(std::uint8_t(b[at + 2])) << 16 |
         std::uint32_t(std::uint8_t(b[at + 3])) << 24;
}

inline std::uint64_t u64(std::string_view b, std::size_t at) {
  return std::uint64_t(u32(b, at)) | std::uint64_t(u32(b, at + 4)) << 32;
}

}  // namespace kestrova::apk::bytes
