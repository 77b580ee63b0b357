#include "network/address.hpp"

#include <limits>

#include "support/text.hpp"

namespace kestrova::network {
namespace {

constexpr std::string_view kDefaultPort = "5555";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Four decimal fields of 0..255 separated by single dots; "01" is refused because
// some readers take a leading zero as octal and would land on another host.
bool parseIPv4Fields(std::string_view s, std::uint8_t* out) {
  int value = 0;
  int digits = 0;
  int field = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (isDigit(c)) {
      if (digits == 1 && value == 0) return false;
      value = value * 10 + (c - '0');
      ++digits;
      if (value > 255) return false;
    } else if (c == '.') {
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') return false;
      if (field == 3) return false;
      out[field++] = static_cast<std::uint8_t>(value);
      value = 0;
      digits = 0;
    } else {
      return false;
    }
  }
  if (field < 3) return false;
  out[3] = static_cast<std::uint8_t>(value);
  return true;
}

std::optional<IPAddress> parseIPv6(std::string_view s) {
  // A zone names a link of this machine, which a device address never needs.
  if (s.find('%') != std::string_view::npos) return std::nullopt;

  IPAddress ip;
  ip.size = 16;
  auto& b = ip.bytes;
  int ellipsis = -1;  // byte offset where "::" stands

  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return ip;
  }

  int i = 0;
  while (i < 16) {
    std::size_t off = 0;
    std::uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      int h = support::hexValue(s[off]);
      if (h < 0) break;
      if (off > 3) return std::nullopt;  // more than four hex digits in a group
      acc = (acc << 4) | static_cast<std::uint32_t>(h);
    }
    if (off == 0) return std::nullopt;

    // A dot after the group means the rest is a dotted quad, which fills the last four
    // bytes (or the four before the "::" expansion closes the gap).
    if (off < s.size() && s[off] == '.') {
      if (ellipsis < 0 && i != 12) return std::nullopt;
      if (i + 4 > 16) return std::nullopt;
      if (!parseIPv4Fields(s, &b[static_cast<std::size_t>(i)])) return std::nullopt;
      s = {};
      i += 4;
      break;
    }

    b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(acc >> 8);
    b[static_cast<std::size_t>(i) + 1] = static_cast<std::uint8_t>(acc);
    i += 2;

    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':' || s.size() == 1) return std::nullopt;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return std::nullopt;  // a second "::"
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return std::nullopt;

  if (i < 16) {
    if (ellipsis < 0) return std::nullopt;
    int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j) {
      b[static_cast<std::size_t>(j + n)] = b[static_cast<std::size_t>(j)];
    }
    for (int j = ellipsis; j < ellipsis + n; ++j) b[static_cast<std::size_t>(j)] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group of zeros
  }
  return ip;
}

bool inRFC1918(const IPv4Address& ip) {
  return ip[0] == 10 || (ip[0] == 172 && ip[1] >= 16 && ip[1] <= 31) ||
         (ip[0] == 192 && ip[1] == 168);
}

}  // namespace

std::optional<IPAddress> parseIP(std::string_view text) {
  for (char c : text) {
    if (c == '.') {
      IPAddress ip;
      ip.size = 4;
      if (!parseIPv4Fields(text, ip.bytes.data())) return std::nullopt;
      return ip;
    }
    if (c == ':') return parseIPv6(text);
    if (c == '%') return std::nullopt;
  }
  return std::nullopt;  // a name; names are never looked up
}

std::optional<IPv4Address> ipv4Form(std::span<const std::uint8_t> ip) {
  if (ip.size() == 4) return IPv4Address{ip[0], ip[1], ip[2], ip[3]};
  if (ip.size() != 16) return std::nullopt;
  for (std::size_t i = 0; i < 10; ++i) {
    if (ip[i] != 0) return std::nullopt;
  }
  if (ip[10] != 0xFF || ip[11] != 0xFF) return std::nullopt;
  return IPv4Address{ip[12], ip[13], ip[14], ip[15]};
}

std::optional<std::int64_t> parseDecimalInt64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Magnitudes up to 2^63 fit in the unsigned accumulator; anything larger is out of range.
  constexpr std::uint64_t limit = std::uint64_t{1} << 63;
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (!isDigit(c)) return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (limit - d) / 10) return std::nullopt;
    magnitude = magnitude * 10 + d;
  }
  if (negative) {
    return magnitude == limit ? std::numeric_limits<std::int64_t>::min()
                              : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude == limit) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

bool isAllowedLANIPv4(const IPv4Address& ip) {
  return inRFC1918(ip) || (ip[0] == 169 && ip[1] == 254) ||
         (ip[0] == 100 && ip[1] >= 64 && ip[1] <= 127);
}

bool isRFC1918IPv4(std::span<const std::uint8_t> ip) {
  auto v4 = ipv4Form(ip);
  return v4 && inRFC1918(*v4);
}

support::Result<Target> validateTarget(std::string_view host, std::string_view port) {
  using support::ErrorKind;
  host = support::trimSpace(host);
  auto ip = parseIP(host);
  if (!ip) return support::fail(std::string(kInvalidIPv4), ErrorKind::invalidAddress);
  auto v4 = ipv4Form(ip->view());
  // The mapped IPv6 spelling of a good address is refused too: adb and the status
  // messages should only ever see the dotted quad.
  if (!v4 || host.find(':') != std::string_view::npos) {
    return support::fail(std::string(kInvalidIPv4), ErrorKind::invalidAddress);
  }
  if (!isAllowedLANIPv4(*v4)) {
    return support::fail(std::string(kNotLocalNetwork), ErrorKind::invalidAddress);
  }

  port = support::trimSpace(port);
  if (port.empty()) port = kDefaultPort;
  auto p = parseDecimalInt64(port);
  if (!p || *p < 1 || *p > 65535) {
    return support::fail(std::string(kPortRange), ErrorKind::invalidPort);
  }
  return Target{*v4, static_cast<std::uint16_t>(*p)};
}

support::Result<std::optional<IPv4Address>> validateScanHint(std::string_view host) {
  host = support::trimSpace(host);
  if (host.empty()) return std::optional<IPv4Address>();
  auto ip = parseIP(host);
  if (!ip) return support::fail(std::string(kInvalidScanHint), support::ErrorKind::invalidScanHint);
  auto v4 = ipv4Form(ip->view());
  if (!v4 || !inRFC1918(*v4)) {
    return support::fail(std::string(kInvalidScanHint), support::ErrorKind::invalidScanHint);
  }
  return std::optional<IPv4Address>(*v4);
}

}  // namespace kestrova::network
