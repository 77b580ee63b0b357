#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <charconv>
#include <optional>
#include <string_view>

#include "support/endpoint.hpp"

namespace kestrova::bench {

// "a.b.c.d:port" from the command line; the bench device may sit on loopback, which the
// bridge's own address rule refuses.
inline std::optional<support::IPv4Endpoint> targetArg(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  unsigned port = 0;
  auto digits = text.substr(colon + 1);
  auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec || err != std::errc() || end != digits.data() + digits.size() || port == 0 ||
      port > 65535) {
    return std::nullopt;
  }
  return support::IPv4Endpoint{ip.to_bytes(), static_cast<std::uint16_t>(port)};
}

}  // namespace kestrova::bench
