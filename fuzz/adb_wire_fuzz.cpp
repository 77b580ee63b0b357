// The ADB message header reader fed arbitrary bytes: a header it accepts has a matching
// magic, a known command and a length within the limit, and encodes back to the same
// bytes; the payload check and the CNXN banner reader take the rest without fault.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "adb/client/wire.hpp"
#include "fuzz_check.hpp"

using namespace kestrova::adb::client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.size() < 2) return 0;
  // The first two bytes pick the limit, as a device's max payload would.
  std::uint32_t limit = (std::uint32_t(std::uint8_t(input[0])) << 8 | std::uint8_t(input[1])) * 64;
  input.remove_prefix(2);
  std::string_view head = input.substr(0, wire::kHeaderSize);
  std::string_view payload =
      input.size() > wire::kHeaderSize ? input.substr(wire::kHeaderSize) : "";

  auto h = wire::parseHeader(head, limit);
  if (h) {
    FUZZ_CHECK(head.size() == wire::kHeaderSize, "accepted a short header");
    FUZZ_CHECK(h->magic == (h->command ^ 0xffffffffu), "magic");
    FUZZ_CHECK(h->length <= limit, "length over the limit");
    FUZZ_CHECK(wire::commandName(h->command).size() == 4, wire::commandName(h->command));
    // Everything but the checksum encodes back to the same bytes.
    auto again = wire::encodeHeader(h->command, h->arg0, h->arg1, {});
    FUZZ_CHECK(std::memcmp(again.data(), head.data(), 12) == 0 &&
                   std::memcmp(again.data() + 20, head.data() + 20, 4) == 0,
               "re-encoded header differs");
    auto checked = wire::checkPayload(*h, payload, true);
    FUZZ_CHECK(checked.has_value() == (wire::checksum(payload) == h->checksum), "checksum");
  } else {
    FUZZ_CHECK(!h.error().text().empty(), "an error without a text");
  }

  auto banner = wire::parseBanner(payload);
  for (const auto& f : banner.features) {
    FUZZ_CHECK(!f.empty() && f.find_first_of(",;") == std::string::npos, f);
    FUZZ_CHECK(banner.has(f), f);
  }
  return 0;
}
