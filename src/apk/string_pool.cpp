/*
 * Reads an Android string pool chunk on demand and hands its strings out as valid UTF-8.
 * StringPool::open reads the fixed header once and checks that the offset tables and string data
 * lie inside the chunk. It keeps only absolute positions and the encoding flag. StringPool::at
 * then uses those positions to read one four-byte offset, the string's length prefix and its body,
 * each straight from the source. UTF-8 bodies pass through validUtf8 and UTF-16 bodies through
 * fromUtf16, so every returned string is well-formed whatever the file holds.
 */
#include "apk/string_pool.hpp"

#include <array>

#include "apk/bytes.hpp"

namespace kestrova::apk {

namespace {

using bytes::u16;
using bytes::u32;

// The fixed part of the header that open reads: type and header size (two bytes each), then six
// 32-bit fields, the last at offset 24.
constexpr std::size_t kPoolHeaderSize = 28;
constexpr std::uint32_t kUtf8Flag = 0x100;
constexpr std::string_view kReplacement = "\xef\xbf\xbd";

support::Status bad(std::string what) { return support::fail("string pool: " + std::move(what)); }

// Encodes c as one to four bytes chosen by its range; fromUtf16 only passes values up to 0x10ffff
// that are not surrogates. For example, 0xe9 becomes 0xc3 then 0xa9.
void appendCodePoint(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

// Takes units two bytes at a time through u16; an odd trailing byte is dropped because n rounds
// down.
std::string fromUtf16(std::string_view units) {
  std::string out;
  out.reserve(units.size() / 2);
  std::size_t n = units.size() / 2;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t c = u16(units, 2 * i);
    // A high surrogate followed by a low one joins into one code point: 0xd83d then 0xde00 give
    // 0x10000 + (0x3d << 10) + 0x200 = 0x1f600.
    if (c >= 0xd800 && c < 0xdc00 && i + 1 < n) {
      std::uint32_t low = u16(units, 2 * i + 2);
      if (low >= 0xdc00 && low < 0xe000) {
        appendCodePoint(out, 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00));
        ++i;
        continue;
      }
    }
    // A surrogate reaching this point is unpaired, either a low one or a high one not followed by
    // a low one, so it becomes the replacement character rather than an encoded surrogate.
    if (c >= 0xd800 && c < 0xe000) {
      out += kReplacement;
    } else {
      appendCodePoint(out, c);
    }
  }
  return out;
}

}  // namespace

// Decodes one sequence at a time from its lead byte and copies it through only when it is
// complete, well-formed and in range. Otherwise it emits one replacement character and resumes at
// the very next byte, so a lone "\xc3" at the end costs only itself.
std::string validUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<std::uint8_t>(text[i]);
    // Lead bytes 0xxxxxxx, 110xxxxx, 1110xxxx and 11110xxx give lengths 1 to 4. A continuation
    // byte, or 0xf8 and above, gives 0, which marks the sequence bad before kLeast is indexed.
    std::size_t length = b < 0x80           ? 1
                         : (b >> 5) == 0x6  ? 2
                         : (b >> 4) == 0xe  ? 3
                         : (b >> 3) == 0x1e ? 4
                                            : 0;
    bool ok = length != 0 && i + length <= text.size();
    std::uint32_t c = length == 1 ? b : length == 2 ? b & 0x1f : length == 3 ? b & 0x0f : b & 0x07;
    for (std::size_t k = 1; ok && k < length; ++k) {
      auto next = static_cast<std::uint8_t>(text[i + k]);
      ok = (next & 0xc0) == 0x80;
      c = c << 6 | (next & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8 either.
    static constexpr std::array<std::uint32_t, 5> kLeast = {0, 0, 0x80, 0x800, 0x10000};
    // kLeast holds the smallest value each length may encode. The pair 0xc0 0x80 decodes to 0,
    // which is below 0x80, so it is refused as overlong.
    if (ok && (c < kLeast[length] || (c >= 0xd800 && c < 0xe000) || c > 0x10ffff)) ok = false;
    if (ok) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out += kReplacement;
      ++i;
    }
  }
  return out;
}

// The string offset table starts right after headerSize, which may exceed 28. String data ends
// where the style data starts when there are styles, and at the chunk's end otherwise.
support::Result<StringPool> StringPool::open(const ByteSource& source, std::uint64_t offset) {
  std::string head(kPoolHeaderSize, '\0');
  if (auto r = source.readAt(offset, head); !r)
    return std::unexpected(bad("header cut short").error());
  std::uint16_t type = u16(head, 0), headerSize = u16(head, 2);
  std::uint32_t chunkSize = u32(head, 4), count = u32(head, 8), styles = u32(head, 12),
                flags = u32(head, 16), stringsStart = u32(head, 20), stylesStart = u32(head, 24);
  if (type != kStringPoolType || headerSize < kPoolHeaderSize || chunkSize < headerSize ||
      !fits(offset, chunkSize, source.size())) {
    return std::unexpected(bad("not a string pool chunk").error());
  }
  // The offset tables of the strings and the styles come right after the header.
  std::uint64_t tables = headerSize + 4 * (std::uint64_t(count) + styles);
  if (tables > chunkSize) return std::unexpected(bad("offset table runs past the chunk").error());
  StringPool pool;
  pool.source_ = &source;
  pool.offsets_ = offset + headerSize;
  pool.count_ = count;
  pool.utf8_ = (flags & kUtf8Flag) != 0;
  // With no strings, stringsStart_ and stringsEnd_ stay 0, and at() refuses every index before it
  // would use them.
  if (count > 0) {
    std::uint64_t end = styles > 0 ? stylesStart : chunkSize;
    if (stringsStart < tables || stringsStart >= end || end > chunkSize) {
      return std::unexpected(bad("string data outside the chunk").error());
    }
    pool.stringsStart_ = offset + stringsStart;
    pool.stringsEnd_ = offset + end;
  }
  return pool;
}

support::Result<std::string> StringPool::at(std::uint32_t index) const {
  if (index >= count_) return std::unexpected(bad("no string " + std::to_string(index)).error());
  char raw[4];
  if (auto r = source_->readAt(offsets_ + 4 * std::uint64_t(index), raw); !r) {
    return std::unexpected(r.error());
  }
  // Each table entry is relative to the start of the string data. A result at or past stringsEnd_
  // is refused before its prefix is read.
  std::uint64_t at = stringsStart_ + u32(std::string_view(raw, 4), 0);
  if (at >= stringsEnd_) return std::unexpected(bad("string outside the pool").error());
  // The length prefix: at most four bytes, fewer when the pool ends sooner.
  std::size_t prefixRead = static_cast<std::size_t>(std::min<std::uint64_t>(4, stringsEnd_ - at));
  std::string prefix(4, '\0');
  if (auto r = source_->readAt(at, std::span<char>(prefix.data(), prefixRead)); !r) {
    return std::unexpected(r.error());
  }
  std::uint32_t length = 0;
  std::size_t prefixSize = 0;
  if (utf8_) {
    // Two lengths of one or two bytes each: UTF-16 units (skipped), then UTF-8 bytes.
    std::size_t skip = (std::uint8_t(prefix[0]) & 0x80) ? 2 : 1;
    if (skip + 1 > prefixRead) return std::unexpected(bad("string cut short").error());
    auto first = std::uint8_t(prefix[skip]);
    if (first & 0x80) {
      if (skip + 2 > prefixRead) return std::unexpected(bad("string cut short").error());
      length = (std::uint32_t(first & 0x7f) << 8) | std::uint8_t(prefix[skip + 1]);
      prefixSize = skip + 2;
    } else {
      length = first;
      prefixSize = skip + 1;
    }
  } else {
    if (prefixRead < 2) return std::unexpected(bad("string cut short").error());
    // A UTF-16 length takes one unit, or two when the top bit is set. For example, 0x8001 then
    // 0x0000 give 1 << 16 = 65536 units, which kMaxStringLength refuses.
    length = u16(prefix, 0);
    prefixSize = 2;
    if (length & 0x8000) {
      if (prefixRead < 4) return std::unexpected(bad("string cut short").error());
      length = ((length & 0x7fff) << 16) | u16(prefix, 2);
      prefixSize = 4;
    }
  }
  if (length > kMaxStringLength) return std::unexpected(bad("string too long").error());
  // A UTF-16 length counts two-byte units, so 10 units need 20 bytes. The whole body must end by
  // stringsEnd_.
  std::uint64_t bytes = utf8_ ? length : 2 * std::uint64_t(length);
  if (!fits(at + prefixSize, bytes, stringsEnd_)) {
    return std::unexpected(bad("string runs past the pool").error());
  }
  std::string body(static_cast<std::size_t>(bytes), '\0');
  if (auto r = source_->readAt(at + prefixSize, body); !r) return std::unexpected(r.error());
  return utf8_ ? validUtf8(body) : fromUtf16(body);
}

}  // namespace kestrova::apk
