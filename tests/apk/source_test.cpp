#include "apk/source.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/files.hpp"
#include "helpers/temp_tree.hpp"

namespace kestrova::apk {
namespace {

// A file and the same bytes in memory answer every read alike: whole ranges anywhere,
// and a failure (never a short read) for a range that runs past the end.
TEST(ByteSource, FileReadsByPositionAsMemoryDoes) {
  testing::TempTree t;
  std::string bytes;
  for (int i = 0; i < 100000; ++i) bytes += static_cast<char>(i * 7 + i / 251);
  std::string path = platform::joinPath(t.root(), "source.bin");
  {
    auto f = platform::File::createExclusive(path);
    ASSERT_TRUE(f) << f.error().text();
    ASSERT_TRUE(f->write(bytes));
  }
  auto file = FileSource::open(path);
  ASSERT_TRUE(file) << file.error().text();
  MemorySource memory(bytes);
  SliceSource slice(memory, 1000, 50000);
  ASSERT_EQ(file->size(), bytes.size());

  const struct {
    std::uint64_t offset;
    std::size_t length;
    bool ok;
  } reads[] = {{0, 30, true},          {99990, 10, true},   {99990, 11, false},
               {100000, 0, true},      {100001, 0, false},  {65536, 4096, true},
               {~0ull - 5, 10, false}, {12345, 70000, true}};
  for (const auto& r : reads) {
    for (const ByteSource* s :
         {static_cast<const ByteSource*>(&*file), static_cast<const ByteSource*>(&memory)}) {
      std::string out(r.length, '\0');
      auto got = s->readAt(r.offset, out);
      EXPECT_EQ(got.has_value(), r.ok) << r.offset << "+" << r.length;
      if (got && r.ok) EXPECT_EQ(out, bytes.substr(r.offset, r.length)) << r.offset;
    }
  }
  // A slice reads its range of the base, and nothing past it.
  std::string out(10, '\0');
  ASSERT_TRUE(slice.readAt(49990, out));
  EXPECT_EQ(out, bytes.substr(1000 + 49990, 10));
  EXPECT_FALSE(slice.readAt(49991, out));
}

}  // namespace
}  // namespace kestrova::apk
