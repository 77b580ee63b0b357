#include "support/text.hpp"

#include <gtest/gtest.h>

namespace kestrova::support {
namespace {

TEST(TrimSpace, RemovesUnicodeSpaceAtBothEnds) {
  EXPECT_EQ(trimSpace(" \t\u00a0echo hi\u3000\u00a0\n"), "echo hi");
  EXPECT_EQ(trimSpace("\u2003device\u2003"), "device");
  // A character that merely ends in the same byte as a space is kept.
  EXPECT_EQ(trimSpace("caf\u00e9"), "caf\u00e9");
  EXPECT_EQ(trimSpace("x\xa0"), "x\xa0");
  EXPECT_EQ(trimSpace(" \u2028 "), "");
}

}  // namespace
}  // namespace kestrova::support
