#include "platform/interfaces.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace kestrova::platform {
namespace {

// Every system we build on has a loopback interface carrying 127.0.0.1/8.
TEST(ListInterfaces, ReportsLoopbackWithItsPrefixedAddress) {
  auto list = listInterfaces();
  ASSERT_TRUE(list.has_value()) << list.error().text();
  auto lo = std::find_if(list->begin(), list->end(), [](const auto& i) { return i.loopback; });
  ASSERT_NE(lo, list->end());
  EXPECT_TRUE(lo->up);
  EXPECT_FALSE(lo->name.empty());
  auto v4 = std::find_if(lo->addresses.begin(), lo->addresses.end(), [](const auto& a) {
    return a.bytes == std::vector<std::uint8_t>{127, 0, 0, 1};
  });
  ASSERT_NE(v4, lo->addresses.end());
  EXPECT_EQ(v4->prefixLength, 8);
}

}  // namespace
}  // namespace kestrova::platform
