/*
 * Encodes and decodes the message framing, writing every field as a 32-bit little-endian word byte
 * by byte, so the results do not depend on the host's byte order. encodeHeader fills in length,
 * checksum and magic from the payload; parseHeader checks magic, command and length before any
 * payload is read, and checkPayload checks the payload afterwards. parseBanner keeps only the
 * device's features list, and shell2's Decoder collects stream bytes in a buffer until whole
 * packets can be handed out.
 */
#include "adb/client/wire.hpp"

#include <cstdio>

namespace kestrova::adb::client::wire {
namespace {

// Low byte first: 0x01020304 is written as 04 03 02 01.
void put32(char* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = char((v >> (8 * i)) & 0xff);
}

std::uint32_t get32(std::string_view in, std::size_t at) {
  std::uint32_t v = 0;
  // Shifts the bytes in from the highest down, so 04 03 02 01 reads back as 0x01020304; the caller
  // must give at least four bytes from at.
  for (int i = 3; i >= 0; --i) v = (v << 8) | std::uint8_t(in[at + i]);
  return v;
}

bool known(std::uint32_t cmd) {
  return cmd == kCNXN || cmd == kAUTH || cmd == kOPEN || cmd == kOKAY || cmd == kCLSE ||
         cmd == kWRTE || cmd == kSTLS;
}

}  // namespace

std::uint32_t checksum(std::string_view payload) {
  std::uint32_t sum = 0;
  // Each byte counts as 0 to 255, so bytes above 0x7f add rather than subtract; the sum wraps
  // modulo 2^32.
  for (char c : payload) sum += std::uint8_t(c);
  return sum;
}

std::array<char, kHeaderSize> encodeHeader(std::uint32_t cmd, std::uint32_t arg0,
                                           std::uint32_t arg1, std::string_view payload) {
  std::array<char, kHeaderSize> h{};
  put32(h.data(), cmd);
  put32(h.data() + 4, arg0);
  put32(h.data() + 8, arg1);
  put32(h.data() + 12, std::uint32_t(payload.size()));
  put32(h.data() + 16, checksum(payload));
  // parseHeader rejects any header whose magic is not exactly this complement.
  put32(h.data() + 20, cmd ^ 0xffffffffu);
  return h;
}

std::string commandName(std::uint32_t cmd) {
  std::string name;
  for (int i = 0; i < 4; ++i) {
    char c = char((cmd >> (8 * i)) & 0xff);
    // One byte outside A to Z makes the whole word print as hex, so zero prints as 0x00000000.
    if (c < 'A' || c > 'Z') {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%08x", unsigned(cmd));
      return hex;
    }
    name += c;
  }
  return name;
}

support::Result<Header> parseHeader(std::string_view bytes, std::uint32_t maxPayload) {
  using support::ErrorKind;
  if (bytes.size() != kHeaderSize)
    return support::fail("short message header", ErrorKind::protocol);
  Header h{get32(bytes, 0),  get32(bytes, 4),  get32(bytes, 8),
           get32(bytes, 12), get32(bytes, 16), get32(bytes, 20)};
  if (h.magic != (h.command ^ 0xffffffffu)) {
    return support::fail("bad message magic", ErrorKind::protocol);
  }
  if (!known(h.command)) {
    return support::fail("unknown command " + commandName(h.command), ErrorKind::protocol);
  }
  if (h.length > maxPayload) {
    return support::fail("message of " + std::to_string(h.length) + " bytes is over the limit of " +
                             std::to_string(maxPayload),
                         ErrorKind::protocol);
  }
  return h;
}

support::Status checkPayload(const Header& header, std::string_view payload, bool oldProtocol) {
  // A nonzero checksum is still checked under the newer protocol; only zero counts as not sent.
  if (!oldProtocol && header.checksum == 0) return {};
  if (checksum(payload) != header.checksum) {
    return support::fail("bad message checksum", support::ErrorKind::protocol);
  }
  return {};
}

bool Banner::has(std::string_view feature) const {
  for (const auto& f : features) {
    if (f == feature) return true;
  }
  return false;
}

Banner parseBanner(std::string_view banner) {
  Banner b;
  // "device::ro.product.name=x;ro.product.model=y;features=shell_v2,cmd"
  // The banner may end with the NUL of a C string.
  while (!banner.empty() && banner.back() == '\0') banner.remove_suffix(1);
  // Whatever stands before "::" is skipped; a banner without "::" gives no features.
  auto props = banner.find("::");
  if (props == std::string_view::npos) return b;
  std::string_view rest = banner.substr(props + 2);
  while (!rest.empty()) {
    auto semi = rest.find(';');
    std::string_view item = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    constexpr std::string_view key = "features=";
    // Only the "features=" item is read, and empty names between commas are dropped, so "a,,b"
    // gives a and b.
    if (!item.starts_with(key)) continue;
    item.remove_prefix(key.size());
    while (!item.empty()) {
      auto comma = item.find(',');
      std::string_view f = item.substr(0, comma);
      if (!f.empty()) b.features.emplace_back(f);
      item = comma == std::string_view::npos ? std::string_view() : item.substr(comma + 1);
    }
  }
  return b;
}

namespace shell2 {

std::string encode(std::uint8_t id, std::string_view data) {
  // Five header bytes, then data: id 1 with "hi" gives 01 02 00 00 00 h i.
  std::string out(kPacketHeader, '\0');
  out[0] = char(id);
  put32(out.data() + 1, std::uint32_t(data.size()));
  out.append(data);
  return out;
}

void Decoder::feed(std::string_view bytes) {
  // What was handed out already goes once per feed, not once per packet: a write full of
  // tiny packets costs its own length, never its length squared.
  pending_.erase(0, read_);
  read_ = 0;
  pending_.append(bytes);
}

support::Result<std::optional<Packet>> Decoder::next() {
  // read_ only moves forward here; the bytes of packets already handed out stay in pending_ until
  // the next feed erases them.
  std::string_view rest = std::string_view(pending_).substr(read_);
  if (rest.size() < kPacketHeader) return std::optional<Packet>();
  std::uint32_t length = get32(rest, 1);
  // The length is checked before the body arrives, so an oversized length fails at once and is
  // never buffered.
  if (length > maxPacket_) {
    return support::fail("shell packet of " + std::to_string(length) +
                             " bytes is over the limit of " + std::to_string(maxPacket_),
                         support::ErrorKind::protocol);
  }
  // rest holds at least the header here, so the subtraction cannot wrap; with 3 of 10 body bytes
  // it returns nothing and read_ stays put.
  if (rest.size() - kPacketHeader < length) return std::optional<Packet>();
  Packet p{std::uint8_t(rest[0]), std::string(rest.substr(kPacketHeader, length))};
  read_ += kPacketHeader + length;
  return std::optional<Packet>(std::move(p));
}

}  // namespace shell2

}  // namespace kestrova::adb::client::wire
