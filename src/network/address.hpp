#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/endpoint.hpp"
#include "support/error.hpp"

namespace kestrova::network {

using support::formatIPv4;
using support::IPv4Address;
// A device address an install or a shell command targets.
using Target = support::IPv4Endpoint;

inline constexpr std::string_view kInvalidIPv4 = "enter a valid IPv4 address";
inline constexpr std::string_view kNotLocalNetwork = "enter a private local-network IPv4 address";
inline constexpr std::string_view kPortRange = "port must be between 1 and 65535";
inline constexpr std::string_view kInvalidScanHint =
    "scan hint must be a private IPv4 address (10/8, 172.16/12, or 192.168/16)";

// An address as read from text: four bytes for dotted-quad text, sixteen for IPv6 text.
struct IPAddress {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t size = 0;

  std::span<const std::uint8_t> view() const { return {bytes.data(), size}; }
};

// Reads an IP address literal: a dotted quad without leading zeros, or IPv6 text in any
// of its forms (with "::", with a trailing dotted quad). Zones, names and anything else
// give none. Pure, so it can be fed arbitrary bytes.
std::optional<IPAddress> parseIP(std::string_view text);

// The IPv4 form of an address given as four bytes or as sixteen bytes; a sixteen-byte
// address has one only when it is IPv4-mapped (::ffff:a.b.c.d).
std::optional<IPv4Address> ipv4Form(std::span<const std::uint8_t> ip);

// A signed decimal integer as Go's strconv.Atoi reads it: one optional sign, then one or
// more ASCII digits (leading zeros fine), within the 64-bit signed range.
std::optional<std::int64_t> parseDecimalInt64(std::string_view text);

// Reads the device address of a request: the host as a dotted quad in a local network's
// ranges, the port (5555 when empty) in 1..65535.
support::Result<Target> validateTarget(std::string_view host, std::string_view port);

// The seam the device endpoints take for that rule: turns a request's host and port into
// the target address, or gives the message to show.
using TargetValidator =
    std::function<support::Result<Target>(std::string_view host, std::string_view port)>;

// 10/8, 172.16/12, 192.168/16, 169.254/16 and 100.64/10.
bool isAllowedLANIPv4(const IPv4Address& ip);

// The optional scan hint: none for an empty or blank host.
support::Result<std::optional<IPv4Address>> validateScanHint(std::string_view host);

// 10/8, 172.16/12 or 192.168/16, for four bytes or the sixteen-byte IPv4-mapped form.
bool isRFC1918IPv4(std::span<const std::uint8_t> ip);

}  // namespace kestrova::network
