// The address rules fed arbitrary host and port texts (split at the first NUL byte):
// validateTarget, validateScanHint, the IP literal reader checked against the C
// library's inet_pton, and the decimal reader checked against std::from_chars.

#include <arpa/inet.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "network/address.hpp"
#include "support/text.hpp"

using namespace kestrova;

namespace {

// What inet_pton makes of the text, in the family the first '.', ':' or '%' selects.
std::optional<network::IPAddress> referenceParse(const std::string& text) {
  auto first = text.find_first_of(".:%");
  if (first == std::string::npos || text[first] == '%') return std::nullopt;
  network::IPAddress ip;
  if (text[first] == '.') {
    ip.size = 4;
    if (inet_pton(AF_INET, text.c_str(), ip.bytes.data()) != 1) return std::nullopt;
  } else {
    ip.size = 16;
    if (inet_pton(AF_INET6, text.c_str(), ip.bytes.data()) != 1) return std::nullopt;
  }
  return ip;
}

std::optional<std::int64_t> referenceDecimal(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  }
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

bool isMessage(const support::Error& e) {
  return e.text() == network::kInvalidIPv4 || e.text() == network::kNotLocalNetwork ||
         e.text() == network::kPortRange;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto cut = input.find('\0');
  std::string_view host = input.substr(0, cut);
  std::string_view port =
      cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);

  // The literal reader agrees with the C library wherever the C library can see the
  // whole text (it stops at a NUL).
  if (host.find('\0') == std::string_view::npos) {
    std::string text(host);
    auto ours = network::parseIP(text);
    auto theirs = referenceParse(text);
    FUZZ_CHECK(ours.has_value() == theirs.has_value(), "parseIP disagrees on \"" + text + "\"");
    if (ours) {
      FUZZ_CHECK(ours->size == theirs->size &&
                     std::memcmp(ours->bytes.data(), theirs->bytes.data(), ours->size) == 0,
                 "parseIP bytes differ for \"" + text + "\"");
    }
  }

  auto ours = network::parseDecimalInt64(port);
  auto theirs = referenceDecimal(port);
  FUZZ_CHECK(ours == theirs, "parseDecimalInt64 disagrees on \"" + std::string(port) + "\"");

  auto target = network::validateTarget(host, port);
  if (target) {
    // The canonical text is accepted again unchanged, and names an allowed LAN address.
    std::string text = target->text();
    auto colon = text.rfind(':');
    FUZZ_CHECK(colon != std::string::npos, text);
    auto again = network::validateTarget(text.substr(0, colon), text.substr(colon + 1));
    FUZZ_CHECK(again && *again == *target, text);
    auto ip = network::parseIP(text.substr(0, colon));
    FUZZ_CHECK(ip && ip->size == 4, text);
    auto v4 = network::ipv4Form(ip->view());
    FUZZ_CHECK(v4 && *v4 == target->address && network::isAllowedLANIPv4(*v4), text);
    FUZZ_CHECK(target->port >= 1, text);
    auto p = network::parseDecimalInt64(support::trimSpace(port));
    FUZZ_CHECK(support::trimSpace(port).empty() ? target->port == 5555 : p && *p == target->port,
               text);
  } else {
    FUZZ_CHECK(isMessage(target.error()), target.error().text());
  }

  auto hint = network::validateScanHint(host);
  if (hint) {
    if (*hint) {
      FUZZ_CHECK(network::isRFC1918IPv4(**hint), network::formatIPv4(**hint));
    } else {
      FUZZ_CHECK(support::trimSpace(host).empty(), std::string(host));
    }
  } else {
    FUZZ_CHECK(hint.error().text() == network::kInvalidScanHint, hint.error().text());
  }
  return 0;
}
