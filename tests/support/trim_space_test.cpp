#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "support/text.hpp"

namespace kestrova::support {
namespace {

TEST(TrimSpaceTest, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  for (const Case& c : std::vector<Case>{
           {" \t\r\nadb\n", "adb"},
           {"\u00a0C:\\tools\\adb.exe\u00a0", "C:\\tools\\adb.exe"},
           {"\u3000x\u2003\u0085", "x"},
           {"a\u00a0b", "a\u00a0b"},
           {"\u00a0\u00a0", ""},
           // Not white space: a trailing é (C3 A9), a lone continuation byte, a cut-off
           // sequence whose last byte happens to be A0.
           {"caf\u00e9", "caf\u00e9"},
           {"x\xa0", "x\xa0"},
           {"x\xe3\x80", "x\xe3\x80"},
           {"x\xc2\xa0\xa0", "x\xc2\xa0\xa0"},
       }) {
    EXPECT_EQ(trimSpace(c.in), c.out) << ::testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace kestrova::support
