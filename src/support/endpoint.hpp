#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace kestrova::support {

using IPv4Address = std::array<std::uint8_t, 4>;

// "a.b.c.d" in dotted decimal.
std::string formatIPv4(const IPv4Address& ip);

// An IPv4 address and a TCP port: what a device address is once the text that came in
// was read (once, where it entered). Everything after that point passes this, never text.
struct IPv4Endpoint {
  IPv4Address address{};
  std::uint16_t port = 0;

  // "a.b.c.d:port", the form messages and adb's command lines use.
  std::string text() const;
  friend bool operator==(const IPv4Endpoint&, const IPv4Endpoint&) = default;
};

// Writes text(): test failures and logs show the address as people read it.
std::ostream& operator<<(std::ostream& out, const IPv4Endpoint& endpoint);

}  // namespace kestrova::support
