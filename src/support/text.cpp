#include "support/text.hpp"

#include <algorithm>
#include <cstdint>

namespace kestrova::support {
namespace {

// Decodes one UTF-8 sequence at the start of s. Returns the code point and its length,
// or (-1, 1) for a byte that does not start a valid sequence.
std::pair<std::int32_t, std::size_t> decode(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF && cont(1)) return {((c0 & 0x1F) << 6) | (b(1) & 0x3F), 2};
  if (c0 >= 0xE0 && c0 <= 0xEF && cont(1) && cont(2)) {
    std::int32_t cp = ((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) return {cp, 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    std::int32_t cp =
        ((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (cp >= 0x10000 && cp <= 0x10FFFF) return {cp, 4};
  }
  return {-1, 1};
}

bool isSpace(std::int32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Length of the white-space character at the start of s, or 0.
std::size_t spaceAt(std::string_view s) {
  auto [cp, n] = decode(s);
  return isSpace(cp) ? n : 0;
}

// Length of the white-space character that ends s, or 0.
std::size_t spaceBefore(std::string_view s) {
  for (std::size_t n = 1; n <= 4 && n <= s.size(); ++n) {
    auto tail = s.substr(s.size() - n);
    // A continuation byte is the middle of a character: step back to where it starts.
    if ((static_cast<unsigned char>(tail[0]) & 0xC0) == 0x80) continue;
    auto [cp, len] = decode(tail);
    return len == n && isSpace(cp) ? n : 0;
  }
  return 0;
}

void appendUtf8(std::string& out, std::int32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::int32_t lowerCodePoint(std::int32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 32;
  if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7)) return cp + 32;
  if (cp >= 0x100 && cp <= 0x17F && cp != 0x130 && cp != 0x138 && cp != 0x149 && cp != 0x178 &&
      cp != 0x17F) {
    bool oddUpper = (cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E);
    if (oddUpper) return (cp % 2 == 1) ? cp + 1 : cp;
    return (cp % 2 == 0) ? cp + 1 : cp;
  }
  if (cp == 0x178) return 0xFF;
  if (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) return cp + 32;
  if (cp >= 0x410 && cp <= 0x42F) return cp + 32;
  if (cp >= 0x400 && cp <= 0x40F) return cp + 80;
  return cp;
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  while (!text.empty()) {
    auto n = spaceAt(text);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    auto n = spaceBefore(text);
    if (n == 0) break;
    text.remove_suffix(n);
  }
  return text;
}

std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < text.size()) {
    auto n = spaceAt(text.substr(i));
    if (n > 0) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
      continue;
    }
    if (start == std::string_view::npos) start = i;
    i += decode(text.substr(i)).second;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string unicodeLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto [cp, n] = decode(text.substr(i));
    if (cp < 0 || cp > 0xFFFF) {
      out.append(text.substr(i, n));
    } else {
      std::int32_t lower = lowerCodePoint(cp);
      if (lower == cp) {
        out.append(text.substr(i, n));
      } else {
        appendUtf8(out, lower);
      }
    }
    i += n;
  }
  return out;
}

bool containsIgnoringCase(std::string_view haystack, std::string_view asciiNeedle) {
  return asciiLower(haystack).find(asciiLower(asciiNeedle)) != std::string::npos;
}

bool equalFold(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace kestrova::support
