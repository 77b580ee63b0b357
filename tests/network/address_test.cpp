/*
 * Checks the address rules as table-driven gtest suites, with each row holding an input and its
 * exact expected output. validateTarget turns host and port text into a canonical "a.b.c.d:port",
 * or into an error message with a field kind. validateScanHint accepts an optional private IPv4
 * hint, and parseIP reads IPv6 text into sixteen bytes. The helpers isRFC1918IPv4 and
 * parseDecimalInt64 are checked directly, and the PrintTo overloads name each failing row by its
 * input.
 */
#include "network/address.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kestrova::network {
namespace {

struct TargetCase {
  std::string host;
  std::string port;
  std::string want;  // the target address, or the error text
  // True when want is the expected address text, false when it is the expected error message.
  bool ok;
};

// Names the case in test listings and failure messages.
void PrintTo(const TargetCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(c.host) << " port " << ::testing::PrintToString(c.port);
}

class ValidateTarget : public testing::TestWithParam<TargetCase> {};

// A success compares the canonical text. A failure compares the exact message and checks that the
// error kind points at the port only for the port-range message, and at the address for every
// other message.
TEST_P(ValidateTarget, GivesAddressOrMessage) {
  const auto& c = GetParam();
  auto got = validateTarget(c.host, c.port);
  if (c.ok) {
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->text(), c.want);
  } else {
    // If a refusal was expected but the call succeeded, the accepted address is printed.
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().text(), c.want);
    // The kind says which field was wrong, so the page can put the words beside it.
    EXPECT_EQ(got.error().kind(), c.want == kPortRange ? support::ErrorKind::invalidPort
                                                       : support::ErrorKind::invalidAddress);
  }
}

// Copies of the message constants as std::string, the type of the want field.
const std::string kInvalid(kInvalidIPv4);
const std::string kNotLocal(kNotLocalNetwork);
const std::string kPort(kPortRange);

// Ports run from 1 to 65535 in plain decimal, with an optional leading plus and leading zeros.
// Hosts must be strict dotted quads with no leading zero in an octet, and no IPv6, zone, brackets
// or embedded port. The accepted ranges are 10/8, 172.16/12, 192.168/16, 100.64/10 and 169.254/16,
// with the addresses just inside and just outside most of them tried. Loopback, unspecified,
// public, multicast and broadcast addresses are not local. The host is judged first, so "abc" with
// port 0 reports the address.
INSTANTIATE_TEST_SUITE_P(
    AddressRules, ValidateTarget,
    testing::Values(
        // Trimming, default port and the canonical form.
        TargetCase{" 192.168.1.50 ", "", "192.168.1.50:5555", true},
        TargetCase{"192.168.1.50", " 8080 ", "192.168.1.50:8080", true},
        TargetCase{"\u00a0\t192.168.1.50\u3000", "\u2003", "192.168.1.50:5555", true},
        TargetCase{"192.168.1.50", "+5555", "192.168.1.50:5555", true},
        TargetCase{"192.168.1.50", "005555", "192.168.1.50:5555", true},
        TargetCase{"192.168.1.50", "65535", "192.168.1.50:65535", true},
        TargetCase{"192.168.1.50", "1", "192.168.1.50:1", true},
        // Ports.
        TargetCase{"192.168.1.50", "0", kPort, false},
        TargetCase{"192.168.1.50", "65536", kPort, false},
        TargetCase{"192.168.1.50", "-1", kPort, false},
        TargetCase{"192.168.1.50", "5555a", kPort, false},
        TargetCase{"192.168.1.50", "55 55", kPort, false},
        TargetCase{"192.168.1.50", "0x15b3", kPort, false},
        TargetCase{"192.168.1.50", "+", kPort, false},
        TargetCase{"192.168.1.50", "+-5", kPort, false},
        TargetCase{"192.168.1.50", "5_555", kPort, false},
        TargetCase{"192.168.1.50", "99999999999999999999", kPort, false},
        // Host text.
        TargetCase{"192.168.001.5", "", kInvalid, false}, TargetCase{"10.0.0", "", kInvalid, false},
        TargetCase{"10.0.0.1.", "", kInvalid, false}, TargetCase{"10..0.1", "", kInvalid, false},
        TargetCase{"10.0.0.256", "", kInvalid, false}, TargetCase{"10.0 .0.1", "", kInvalid, false},
        TargetCase{"localhost", "", kInvalid, false}, TargetCase{"", "", kInvalid, false},
        TargetCase{"::ffff:192.168.1.5", "", kInvalid, false},
        TargetCase{"::ffff:c0a8:105", "", kInvalid, false},
        TargetCase{"fd00::1", "", kInvalid, false},
        TargetCase{"192.168.1.5%eth0", "", kInvalid, false},
        TargetCase{"[192.168.1.5]", "", kInvalid, false},
        TargetCase{"192.168.1.5:5555", "", kInvalid, false},
        // Host is judged before the port.
        TargetCase{"abc", "0", kInvalid, false}, TargetCase{"8.8.8.8", "0", kNotLocal, false},
        // Range edges.
        TargetCase{"172.15.255.255", "", kNotLocal, false},
        TargetCase{"172.32.0.0", "", kNotLocal, false},
        TargetCase{"172.16.0.0", "", "172.16.0.0:5555", true},
        TargetCase{"172.31.255.255", "", "172.31.255.255:5555", true},
        TargetCase{"100.63.255.255", "", kNotLocal, false},
        TargetCase{"100.128.0.0", "", kNotLocal, false},
        TargetCase{"100.64.0.0", "", "100.64.0.0:5555", true},
        TargetCase{"100.127.255.255", "", "100.127.255.255:5555", true},
        TargetCase{"169.254.0.0", "", "169.254.0.0:5555", true},
        TargetCase{"169.254.255.255", "", "169.254.255.255:5555", true},
        TargetCase{"169.253.1.1", "", kNotLocal, false},
        TargetCase{"10.0.0.0", "", "10.0.0.0:5555", true},
        TargetCase{"10.255.255.255", "", "10.255.255.255:5555", true},
        TargetCase{"11.0.0.1", "", kNotLocal, false},
        TargetCase{"192.167.1.1", "", kNotLocal, false},
        TargetCase{"127.0.0.1", "", kNotLocal, false}, TargetCase{"0.0.0.0", "", kNotLocal, false},
        TargetCase{"8.8.8.8", "", kNotLocal, false}, TargetCase{"224.0.0.1", "", kNotLocal, false},
        TargetCase{"255.255.255.255", "", kNotLocal, false}));

struct HintCase {
  std::string host;
  // nullopt together with ok true means no hint was given.
  std::optional<IPv4Address> want;
  bool ok;
};

// Names the case in test listings and failure messages.
void PrintTo(const HintCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.host); }

class ValidateScanHint : public testing::TestWithParam<HintCase> {};

// Every refusal carries the same message, whatever was wrong with the text.
TEST_P(ValidateScanHint, GivesHintOrMessage) {
  const auto& c = GetParam();
  auto got = validateScanHint(c.host);
  if (c.ok) {
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  } else {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), kInvalidScanHint);
  }
}

INSTANTIATE_TEST_SUITE_P(
    AddressRules, ValidateScanHint,
    testing::Values(
        HintCase{"", std::nullopt, true}, HintCase{" \t\u00a0 ", std::nullopt, true},
        HintCase{" 10.1.2.3 ", IPv4Address{10, 1, 2, 3}, true},
        HintCase{"::ffff:10.1.2.3", IPv4Address{10, 1, 2, 3}, true},
        HintCase{"::FFFF:ac10:0001", IPv4Address{172, 16, 0, 1}, true},
        HintCase{"192.168.255.254", IPv4Address{192, 168, 255, 254}, true},
        HintCase{"169.254.1.1", std::nullopt, false}, HintCase{"100.64.0.1", std::nullopt, false},
        HintCase{"10.0.0.256", std::nullopt, false}, HintCase{"8.8.8.8", std::nullopt, false},
        HintCase{"::10.1.2.3", std::nullopt, false}, HintCase{"fd00::1", std::nullopt, false},
        HintCase{"router.local", std::nullopt, false}));

// The IPv6 side of the grammar: each text and the sixteen bytes it must give.
struct IPv6Case {
  std::string text;
  std::vector<std::uint8_t> want;  // empty: refused
};

// Names the case in test listings and failure messages.
void PrintTo(const IPv6Case& c, std::ostream* os) { *os << ::testing::PrintToString(c.text); }

class ParseIPv6 : public testing::TestWithParam<IPv6Case> {};

TEST_P(ParseIPv6, ReadsEveryForm) {
  const auto& c = GetParam();
  auto got = parseIP(c.text);
  // An empty want means the text must be refused; otherwise all sixteen bytes are compared in
  // order.
  if (c.want.empty()) {
    EXPECT_FALSE(got.has_value());
    return;
  }
  ASSERT_TRUE(got.has_value());
  auto v = got->view();
  EXPECT_EQ(std::vector<std::uint8_t>(v.begin(), v.end()), c.want);
}

using B = std::vector<std::uint8_t>;
// Each group becomes two bytes, high byte first, and "::" fills the missing groups with zeros. So
// "fE80::aB:1" reads as fe80,0,0,0,0,0,ab,1 and gives fe 80, ten zero bytes, then 00 ab 00 01. A
// dotted IPv4 tail fills the last four bytes and counts as two groups. Text is not trimmed here,
// so a surrounding space is refused, as are a second "::", more than eight groups, an "::" with no
// group left for it, and groups over four digits.
INSTANTIATE_TEST_SUITE_P(
    AddressRules, ParseIPv6,
    testing::Values(
        IPv6Case{"::", B(16, 0)},
        IPv6Case{"::1", B{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        IPv6Case{"1::", B{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        IPv6Case{"1:2:3:4:5:6:7:8", B{0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
        IPv6Case{"1:2:3:4:5:6:7::", B{0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0}},
        IPv6Case{"fE80::aB:1", B{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0, 1}},
        IPv6Case{"1:2:3:4:5:6:1.2.3.4", B{0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 1, 2, 3, 4}},
        IPv6Case{"0:0:0:0:0:ffff:10.1.2.3",
                 B{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3}},
        IPv6Case{"::1.2.3.4", B{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}},
        IPv6Case{"1::2:1.2.3.4", B{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 1, 2, 3, 4}},
        IPv6Case{"0001:02:003::", B{0, 1, 0, 2, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        IPv6Case{":::", {}}, IPv6Case{"1::2::3", {}}, IPv6Case{"1:2:3:4:5:6:7:8:9", {}},
        IPv6Case{"1:2:3:4:5:6:7:8::", {}}, IPv6Case{"::1:2:3:4:5:6:7:8", {}},
        IPv6Case{"1:2:3:4:5:6:7", {}}, IPv6Case{"12345::", {}}, IPv6Case{":1::", {}},
        IPv6Case{"1:", {}}, IPv6Case{"1::2:", {}}, IPv6Case{"g::", {}},
        IPv6Case{"::ffff:1.2.3", {}}, IPv6Case{"::ffff:1.2.3.04", {}},
        IPv6Case{"1:2:3:4:5:6:7:1.2.3.4", {}}, IPv6Case{"1:2:3:4:5:1.2.3.4", {}},
        IPv6Case{"1:2:3:4:5:6::1.2.3.4", {}}, IPv6Case{"::1.2.3.4:1", {}},
        IPv6Case{"fe80::1%eth0", {}}, IPv6Case{"fe80::1%", {}}, IPv6Case{"%eth0", {}},
        IPv6Case{" ::1", {}}, IPv6Case{"::1 ", {}}));

// Accepts a plain four-byte address or the IPv4-mapped sixteen-byte form: ten zero bytes, then
// 0xff, 0xff, then the address. The compatible form without the ff bytes, a nonzero byte before
// them, a wrong length, link-local and 100.64 all give false.
TEST(AddressRules, RFC1918TakesFourOrMappedSixteenBytes) {
  using V = std::vector<std::uint8_t>;
  EXPECT_TRUE(isRFC1918IPv4(V{10, 0, 0, 1}));
  EXPECT_TRUE(isRFC1918IPv4(V{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 0, 1}));
  EXPECT_FALSE(isRFC1918IPv4(V{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 192, 168, 0, 1}));
  EXPECT_FALSE(isRFC1918IPv4(V{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff, 10, 0, 0, 1}));
  EXPECT_FALSE(isRFC1918IPv4(V{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 169, 254, 0, 1}));
  EXPECT_FALSE(isRFC1918IPv4(V{10, 0, 0}));
  EXPECT_FALSE(isRFC1918IPv4(V{}));
  EXPECT_FALSE(isRFC1918IPv4(V{100, 64, 0, 1}));
}

TEST(AddressRules, Int64RangeOfThePortReader) {
  // The full signed 64-bit range is read and leading zeros are unlimited. One past either end, a
  // lone sign or empty text gives nullopt.
  EXPECT_EQ(parseDecimalInt64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parseDecimalInt64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parseDecimalInt64("00000000000000000000000042"), 42);
  EXPECT_EQ(parseDecimalInt64("9223372036854775808"), std::nullopt);
  EXPECT_EQ(parseDecimalInt64("-9223372036854775809"), std::nullopt);
  EXPECT_EQ(parseDecimalInt64("-"), std::nullopt);
  EXPECT_EQ(parseDecimalInt64(""), std::nullopt);
}

}  // namespace
}  // namespace kestrova::network
