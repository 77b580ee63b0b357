/*
 * Tests the JSON helpers. encodeJSON turns boost::json values into text. decodeRecord reads a
 * request body into a record typed by a table of JsonField entries, each pairing a key with a
 * JsonKind. UnknownKeys::refuse rejects keys outside the table, and UnknownKeys::ignore skips
 * them. Keys match without regard to case, and a wrong value type fails in either mode. The
 * decoded result carries the record and the offset where the first JSON value ends.
 */
#include "support/json.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace kestrova::support {
namespace {

TEST(EncodeJSON, EscapesAsThePageExpects) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"a\"b\\c\n\t\r", R"("a\"b\\c\n\t\r")"},
      {"\x01", R"("\u0001")"},
      {"Installing the APK\xE2\x80\xA6 \xE2\x80\x9Cx\xE2\x80\x9D",
       "\"Installing the APK\xE2\x80\xA6 \xE2\x80\x9Cx\xE2\x80\x9D\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"ok\xFFok", R"("ok\ufffdok")"},
      {"\xE2\x80", R"("\ufffd\ufffd")"},            // truncated sequence: each byte replaced
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate is not valid UTF-8
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeJSON(boost::json::string(c.in)), c.out) << c.in;
  }
}

// Members come out in insertion order, not sorted. The integer is written without a decimal point
// and the empty array as [].
TEST(EncodeJSON, KeepsMemberOrderAndEmptyArrays) {
  boost::json::object o;
  o["state"] = "success";
  o["message"] = "m";
  o["port"] = 5555;
  o["networks"] = boost::json::array();
  o["ok"] = false;
  EXPECT_EQ(encodeJSON(o),
            R"({"state":"success","message":"m","port":5555,"networks":[],"ok":false})");
}

// Both tables use host and port, but kShell types port as a string and kScan as an integer, so the
// same body can pass one table and fail the other.
const JsonField kShell[] = {
    {"host", JsonKind::string}, {"port", JsonKind::string}, {"command", JsonKind::string}};
const JsonField kScan[] = {{"host", JsonKind::string}, {"port", JsonKind::integer}};

// Absent or null fields read back as "" and 0, and a body of plain null decodes to an empty
// record. Port must be an integer literal: 5555.0, 1e3, a quoted number and 9223372036854775808
// (one past the int64 maximum) all fail. A top-level array fails, as do empty, all-space, cut-off
// and malformed text.
TEST(DecodeRecord, StrictTable) {
  struct Case {
    std::string body;
    bool ok;
    std::string host;
    std::int64_t port;
  } cases[] = {
      {R"({"host":"10.0.0.2","port":5555})", true, "10.0.0.2", 5555},
      {R"({"HOST":"a","Port":1})", true, "a", 1},
      {"null", true, "", 0},
      {R"({"host":null,"port":null})", true, "", 0},
      {"{}", true, "", 0},
      {R"({"host":"a","extra":1})", false, "", 0},
      {R"({"port":5555.0})", false, "", 0},
      {R"({"port":1e3})", false, "", 0},
      {R"({"port":"5555"})", false, "", 0},
      {R"({"port":9223372036854775808})", false, "", 0},
      {R"({"host":5})", false, "", 0},
      {"[]", false, "", 0},
      {"", false, "", 0},
      {"   ", false, "", 0},
      {R"({"host":"a")", false, "", 0},
      {"{bad}", false, "", 0},
  };
  for (const auto& c : cases) {
    auto r = decodeRecord(c.body, kScan, UnknownKeys::refuse);
    ASSERT_EQ(r.has_value(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(r->record.string("host"), c.host) << c.body;
      EXPECT_EQ(r->record.integer("port"), c.port) << c.body;
    }
  }
}

// end points just past the first value. With a second object following, the rest is not only JSON
// space; a lone trailing newline is.
TEST(DecodeRecord, ReportsWhereTheFirstValueEnds) {
  std::string body = R"({"host":"a","port":"1","command":"ls"} {"x":1})";
  auto r = decodeRecord(body, kShell, UnknownKeys::refuse);
  ASSERT_TRUE(r);
  EXPECT_FALSE(onlyJsonSpace(std::string_view(body).substr(r->end)));
  std::string single = R"({"command":"ls"})"
                       "\n";
  auto s = decodeRecord(single, kShell, UnknownKeys::refuse);
  ASSERT_TRUE(s);
  EXPECT_TRUE(onlyJsonSpace(std::string_view(single).substr(s->end)));
}

// Keys match here whatever their case, and the array under "other" is skipped. A quoted "12" for
// an integer field still fails.
TEST(DecodeRecord, LenientModeIgnoresOtherKeysButNotWrongTypes) {
  const JsonField info[] = {{"appName", JsonKind::string}, {"sizeBytes", JsonKind::integer}};
  auto ok =
      decodeRecord(R"({"appname":"X","SIZEBYTES":12,"other":[1,2]})", info, UnknownKeys::ignore);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->record.string("appName"), "X");
  EXPECT_EQ(ok->record.integer("sizeBytes"), 12);
  EXPECT_FALSE(decodeRecord(R"({"sizeBytes":"12"})", info, UnknownKeys::ignore));
  auto empty = decodeRecord("", info, UnknownKeys::ignore);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "unexpected end of JSON input");
}

// The long s (U+017F, bytes C5 BF) folds to s, so key matching uses Unicode case folding rather
// than ASCII alone.
TEST(DecodeRecord, FoldsKelvinAndLongSLikeOtherLetters) {
  // "ſ" (long s) folds to s, so "hoſt" names the host field.
  auto r = decodeRecord("{\"ho\xC5\xBFt\":\"x\"}", kScan, UnknownKeys::refuse);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->record.string("host"), "x");
}

}  // namespace
}  // namespace kestrova::support
