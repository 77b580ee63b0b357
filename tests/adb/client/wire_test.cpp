/*
 * Tests the adb client's wire layer: the 24-byte message header (encode and parse), payload
 * checksum checks, the banner's feature list and shell v2 packet framing. The helpers build good
 * headers with encodeHeader and then overwrite single little-endian words, so each malformed
 * header differs from a good one in one field. Parse results are checked through has_value() and
 * error().text(). The shell v2 tests also show the order the decoder expects: feed() bytes, then
 * call next() until it reports that it needs more.
 */
#include "adb/client/wire.hpp"

#include <gtest/gtest.h>

namespace kestrova::adb::client::wire {
namespace {

// Copies the encoded header into a std::string so it can be compared with byte literals and
// patched by withWord.
std::string header(std::uint32_t cmd, std::uint32_t arg0, std::uint32_t arg1,
                   std::string_view payload) {
  auto h = encodeHeader(cmd, arg0, arg1, payload);
  return std::string(h.data(), h.size());
}

// Overwrites the 32-bit word at byte offset `at` in little-endian order, for example 4097 = 0x1001
// becomes 01 10 00 00; the caller must leave four bytes from `at`.
std::string withWord(std::string bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = char((v >> (8 * i)) & 0xff);
  return bytes;
}

TEST(WireHeader, EncodesLittleEndianWithChecksumAndMagic) {
  // Worked bytes: "ab" gives length 2 and checksum 0x61 + 0x62 = 0xc3; the magic word is the
  // bitwise complement of "WRTE" (0x57 → 0xa8, 0x52 → 0xad, 0x54 → 0xab, 0x45 → 0xba).
  auto h = header(kWRTE, 1, 0x01020304, "ab");
  EXPECT_EQ(h, std::string("WRTE"
                           "\x01\x00\x00\x00"
                           "\x04\x03\x02\x01"
                           "\x02\x00\x00\x00"
                           "\xc3\x00\x00\x00"
                           "\xa8\xad\xab\xba",
                           24));
}

TEST(WireHeader, ParsesGoodHeadersAndRefusesBadOnes) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // empty: accepted
  };
  // The explicit length 7 keeps the trailing NUL in the payload; without it the string_view would
  // end at the NUL and have length 6.
  const std::string good = header(kOPEN, 5, 0, std::string_view("shell:\0", 7));
  // Words sit at offsets 0 command, 4 arg0, 8 arg1, 12 length, 16 checksum, 20 magic; the limit is
  // inclusive, so 4096 passes and 4097 fails, and a 23-byte header is one byte short.
  const Case cases[] = {
      {"open", good, ""},
      {"every known command", header(kCLSE, 0, 9, ""), ""},
      {"length at the limit", withWord(header(kWRTE, 1, 2, ""), 12, 4096), ""},
      {"length over the limit", withWord(header(kWRTE, 1, 2, ""), 12, 4097),
       "message of 4097 bytes is over the limit of 4096"},
      {"magic not the complement", withWord(good, 20, 0), "bad message magic"},
      {"unknown command", header(command("SYNC"), 0, 0, ""), "unknown command SYNC"},
      {"unknown binary command", header(0x00000001, 0, 0, ""), "unknown command 0x00000001"},
      {"short", good.substr(0, 23), "short message header"},
  };
  for (const auto& c : cases) {
    auto parsed = parseHeader(c.bytes, 4096);
    if (c.error.empty()) {
      // gtest streams the message only when the check fails, so error() is read only when there is
      // no value.
      EXPECT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error().text();
    } else {
      // ASSERT stops at the first bad header that was wrongly accepted, so error() is never called
      // on a value on the next line.
      ASSERT_FALSE(parsed.has_value()) << c.name;
      EXPECT_EQ(parsed.error().text(), c.error) << c.name;
    }
  }
  auto open = parseHeader(good, 4096);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->command, kOPEN);
  EXPECT_EQ(open->arg0, 5u);
  EXPECT_EQ(open->length, 7u);
  // The checksum that encodeHeader stored must equal checksum() over the same seven bytes, the NUL
  // included.
  EXPECT_EQ(open->checksum, checksum(std::string_view("shell:\0", 7)));
}

// With the old protocol the sent checksum must match exactly, and 0 is refused. Otherwise 0 is
// accepted as "not sent", while a nonzero checksum must still match.
TEST(WirePayload, ChecksumCheckedForOldDevicesAndWhenSent) {
  struct Case {
    std::uint32_t sent;
    bool oldProtocol;
    bool ok;
  };
  const std::string payload = "\xff\x01z";
  // Bytes are summed as unsigned: 0xff + 0x01 + 0x7a = 0x17a. If '\xff' counted as -1, the
  // expected value here would be wrong.
  const std::uint32_t right = 0xff + 0x01 + 'z';
  for (auto c : {Case{right, true, true}, Case{right + 1, true, false}, Case{0, true, false},
                 Case{0, false, true}, Case{right, false, true}, Case{right + 1, false, false}}) {
    // Only the checksum is set; every other field keeps its default.
    Header h;
    h.checksum = c.sent;
    EXPECT_EQ(checkPayload(h, payload, c.oldProtocol).has_value(), c.ok)
        << c.sent << " old=" << c.oldProtocol;
  }
}

TEST(WireBanner, ReadsTheFeatureList) {
  // Features come from the "features=" property, split on commas and ended by ';'. The other
  // properties are ignored.
  auto b = parseBanner("device::ro.product.name=x;features=shell_v2,cmd,stat_v2;ro.serialno=1");
  EXPECT_EQ(b.features, (std::vector<std::string>{"shell_v2", "cmd", "stat_v2"}));
  EXPECT_TRUE(b.has("cmd"));
  EXPECT_FALSE(b.has("abb"));
  // A trailing NUL after the last feature is not kept as part of its name.
  EXPECT_TRUE(parseBanner(std::string_view("device::features=cmd\0", 21)).has("cmd"));
  EXPECT_TRUE(parseBanner("device::").features.empty());
  // Without the "device::" prefix, no features are read.
  EXPECT_TRUE(parseBanner("features=cmd").features.empty());
}

TEST(ShellV2, DecodesPacketsWhateverTheirSplit) {
  std::string stream = shell2::encode(shell2::kStdout, "hello ") +
                       shell2::encode(shell2::kStderr, "oops") +
                       shell2::encode(shell2::kExit, "\x03");
  // Piece sizes 1, 4 and 7 split packets mid-header and mid-data; the last size feeds the whole
  // stream at once.
  for (std::size_t piece : {std::size_t(1), std::size_t(4), std::size_t(7), stream.size()}) {
    shell2::Decoder d(1024);
    std::vector<shell2::Packet> got;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      d.feed(std::string_view(stream).substr(at, piece));
      // next() gives an error, an empty optional meaning "need more bytes", or a packet. Draining
      // after every feed means no complete packet is left waiting.
      for (;;) {
        auto p = d.next();
        ASSERT_TRUE(p);
        if (!*p) break;
        got.push_back(**p);
      }
    }
    ASSERT_EQ(got.size(), 3u) << piece;
    EXPECT_EQ(got[0].id, shell2::kStdout);
    EXPECT_EQ(got[0].data, "hello ");
    EXPECT_EQ(got[1].id, shell2::kStderr);
    EXPECT_EQ(got[1].data, "oops");
    EXPECT_EQ(got[2].id, shell2::kExit);
    EXPECT_EQ(got[2].data, "\x03");
    // No bytes stay buffered once the three packets are taken.
    EXPECT_EQ(d.pending(), 0u);
  }
}

TEST(ShellV2, RefusesAPacketOverTheLimitBeforeItsData) {
  shell2::Decoder d(16);
  // Only the first five bytes arrive, none of the data. A 16-byte packet is within a limit of 16,
  // so next() does not fail.
  d.feed(shell2::encode(shell2::kStdout, std::string(16, 'x')).substr(0, 5));
  EXPECT_TRUE(d.next().has_value());
  shell2::Decoder small(16);
  // One byte more (17) is refused from those same five bytes, before any data is read.
  small.feed(shell2::encode(shell2::kStdout, std::string(17, 'x')).substr(0, 5));
  auto p = small.next();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "shell packet of 17 bytes is over the limit of 16");
}

}  // namespace
}  // namespace kestrova::adb::client::wire
