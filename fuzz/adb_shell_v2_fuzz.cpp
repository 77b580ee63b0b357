// The shell protocol v2 decoder fed arbitrary bytes in arbitrary pieces: the packets it
// hands out, encoded again and followed by what it still holds, are exactly the input,
// and it refuses a packet over its limit before holding its data.

#include <cstdint>
#include <string>
#include <string_view>

#include "adb/client/wire.hpp"
#include "fuzz_check.hpp"

using namespace kestrova::adb::client::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.size() < 2) return 0;
  std::size_t piece = std::uint8_t(input[0]) % 17 + 1;
  std::size_t limit = std::size_t(std::uint8_t(input[1])) * 4;
  input.remove_prefix(2);

  shell2::Decoder decoder(limit);
  std::string rebuilt;
  std::size_t fed = 0;
  bool refused = false;
  while (fed < input.size() && !refused) {
    auto now = input.substr(fed, piece);
    decoder.feed(now);
    fed += now.size();
    for (;;) {
      auto p = decoder.next();
      if (!p) {
        refused = true;
        FUZZ_CHECK(decoder.pending() >= shell2::kPacketHeader, "refused without a header");
        break;
      }
      if (!*p) break;
      FUZZ_CHECK((*p)->data.size() <= limit, "packet over the limit");
      rebuilt += shell2::encode((*p)->id, (*p)->data);
    }
    // Bounded: never more than one packet's header and limit, plus the last piece.
    FUZZ_CHECK(decoder.pending() <= shell2::kPacketHeader + limit + piece, "holds too much");
  }
  if (!refused) {
    FUZZ_CHECK(rebuilt.size() + decoder.pending() == input.size(), "bytes lost");
    FUZZ_CHECK(input.starts_with(rebuilt), "packets differ from the input");
  }
  return 0;
}
