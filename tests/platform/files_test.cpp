#include "platform/files.hpp"

#include <gtest/gtest.h>

#include <string>

#include "helpers/temp_tree.hpp"
#include "platform/paths.hpp"

namespace kestrova::platform {
namespace {

using testing::TempTree;

// Reads a whole file through the platform layer.
std::string contents(const std::string& path) {
  auto f = File::openRead(path);
  EXPECT_TRUE(f) << path;
  if (!f) return {};
  std::string out;
  char buf[64];
  for (;;) {
    auto n = f->read(buf);
    EXPECT_TRUE(n);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// A file reopened for a new download starts empty whatever it held, and an empty one
// (left alone on the way) takes the new bytes from its start.
TEST(FilesTest, OpenTruncateWritesFromAnEmptyFile) {
  TempTree t;
  const struct {
    const char* name;
    std::string before;
  } cases[] = {{"held bytes", "an older and longer download"}, {"empty", ""}};
  for (const auto& c : cases) {
    std::string path = joinPath(t.root(), std::string(c.name) + ".apk");
    auto made = File::createExclusive(path);
    ASSERT_TRUE(made) << made.error().text();
    ASSERT_TRUE(made->write(c.before));
    ASSERT_TRUE(made->close());

    auto f = File::openTruncate(path);
    ASSERT_TRUE(f) << f.error().text();
    ASSERT_TRUE(f->write(std::string_view("PK\x03\x04")));
    ASSERT_TRUE(f->close());
    EXPECT_EQ(contents(path), std::string("PK\x03\x04")) << c.name;
  }
  EXPECT_FALSE(File::openTruncate(joinPath(t.root(), "missing.apk")));
}

}  // namespace
}  // namespace kestrova::platform
