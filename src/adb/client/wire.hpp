#pragma once

// The ADB wire format: 24-byte little-endian message headers and the shell protocol v2
// packets carried inside a stream. Pure functions over bytes; no sockets here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace kestrova::adb::client::wire {

// Commands are four ASCII letters read as a little-endian word.
constexpr std::uint32_t command(const char (&name)[5]) {
  return std::uint32_t(std::uint8_t(name[0])) | std::uint32_t(std::uint8_t(name[1])) << 8 |
         std::uint32_t(std::uint8_t(name[2])) << 16 | std::uint32_t(std::uint8_t(name[3])) << 24;
}

inline constexpr std::uint32_t kCNXN = command("CNXN");
inline constexpr std::uint32_t kAUTH = command("AUTH");
inline constexpr std::uint32_t kOPEN = command("OPEN");
inline constexpr std::uint32_t kOKAY = command("OKAY");
inline constexpr std::uint32_t kCLSE = command("CLSE");
inline constexpr std::uint32_t kWRTE = command("WRTE");
// A device that speaks only TLS (Wireless debugging) answers our CNXN with this.
inline constexpr std::uint32_t kSTLS = command("STLS");

// The protocol version we speak; devices older than it check the data checksum.
inline constexpr std::uint32_t kVersion = 0x01000001;
inline constexpr std::uint32_t kVersionSkipChecksum = 0x01000001;
// The largest payload we accept, and announce in our CNXN (adb's own figure).
inline constexpr std::uint32_t kMaxPayload = 1024 * 1024;

// AUTH types.
inline constexpr std::uint32_t kAuthToken = 1;
inline constexpr std::uint32_t kAuthSignature = 2;
inline constexpr std::uint32_t kAuthPublicKey = 3;

inline constexpr std::size_t kHeaderSize = 24;

struct Header {
  std::uint32_t command = 0;
  std::uint32_t arg0 = 0;
  std::uint32_t arg1 = 0;
  std::uint32_t length = 0;
  std::uint32_t checksum = 0;
  std::uint32_t magic = 0;
};

// The sum of the payload's bytes, as the old protocol checks it.
std::uint32_t checksum(std::string_view payload);

// The header of a message carrying payload, with its checksum and magic filled in.
std::array<char, kHeaderSize> encodeHeader(std::uint32_t command, std::uint32_t arg0,
                                           std::uint32_t arg1, std::string_view payload);

// Reads and checks a header from exactly 24 bytes: the magic must be the command's
// complement, the command one we know, and the length at most maxPayload.
support::Result<Header> parseHeader(std::string_view bytes, std::uint32_t maxPayload);

// Checks a payload against its header's checksum. Devices of the old protocol always send
// it; newer ones may leave it 0, which then is not checked.
support::Status checkPayload(const Header& header, std::string_view payload, bool oldProtocol);

// The printable name of a command, for messages ("CNXN", or the hex value).
std::string commandName(std::uint32_t command);

// What the device says of itself in its CNXN banner: "device::key=value;...;features=a,b".
struct Banner {
  std::vector<std::string> features;
  bool has(std::string_view feature) const;
};
Banner parseBanner(std::string_view banner);

// Shell protocol v2: each packet is an id byte, a little-endian 32-bit length and data.
namespace shell2 {
inline constexpr std::uint8_t kStdin = 0;
inline constexpr std::uint8_t kStdout = 1;
inline constexpr std::uint8_t kStderr = 2;
inline constexpr std::uint8_t kExit = 3;
inline constexpr std::uint8_t kCloseStdin = 4;
inline constexpr std::uint8_t kWindowSize = 5;
inline constexpr std::size_t kPacketHeader = 5;

struct Packet {
  std::uint8_t id = 0;
  std::string data;
};

std::string encode(std::uint8_t id, std::string_view data);

// Takes the bytes of a stream in whatever pieces they come and hands out whole packets.
// A packet longer than maxPacket is refused, so a hostile length never grows memory.
class Decoder {
 public:
  explicit Decoder(std::size_t maxPacket) : maxPacket_(maxPacket) {}
  void feed(std::string_view bytes);
  // The next whole packet, nothing when more bytes are needed, or an error.
  support::Result<std::optional<Packet>> next();
  // Bytes of an unfinished packet still held.
  std::size_t pending() const { return pending_.size() - read_; }

 private:
  std::size_t maxPacket_;
  std::string pending_;
  std::size_t read_ = 0;  // where the next packet starts in pending_
};
}  // namespace shell2

}  // namespace kestrova::adb::client::wire
