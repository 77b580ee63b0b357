// The names a bundle's parts take in the install session: they go into a command line on
// the TV, and split names come from the bundle's manifests, which anyone can write.

#include "adb/bundle_install.hpp"

#include <gtest/gtest.h>

namespace kestrova::adb {
namespace {

TEST(PieceName, PlainSplitNamesStayAndAnythingElseIsNumbered) {
  struct Case {
    std::optional<std::string> split;
    std::string name;
  } cases[] = {
      {std::nullopt, "base"},
      {"config.xxhdpi", "config.xxhdpi"},
      {"config.fr_CA", "config.fr_CA"},
      {"extras.config.arm64_v8a", "extras.config.arm64_v8a"},
      {"feature-2", "feature-2"},
      {"", "part-3"},
      {"config.x; rm -rf /", "part-3"},
      {"$(reboot)", "part-3"},
      {"../../data/x", "part-3"},
      {"..", "part-3"},
      {"base", "part-3"},
      {"a b", "part-3"},
      {"名前", "part-3"},
      {std::string(101, 'a'), "part-3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pieceName(c.split, 3), c.name) << c.split.value_or("(base)");
  }
}

}  // namespace
}  // namespace kestrova::adb
