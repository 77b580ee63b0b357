#include "apk/resources.hpp"

#include <gtest/gtest.h>

#include <string>

#include "apk/table_builder.hpp"

namespace kestrova::apk::res {
namespace {

using testing::EntryLayout;
using testing::TableBuilder;
using testing::TableConfig;
using testing::tableRef;
using testing::tableString;

constexpr std::uint8_t kDrawable = 1, kString = 2;
constexpr std::uint32_t id(std::uint8_t type, std::uint16_t entry) {
  return 0x7f000000u | std::uint32_t(type) << 16 | entry;
}

// The label and icon of a table in each entry layout Android reads.
class TableLayouts : public ::testing::TestWithParam<EntryLayout> {};

TEST_P(TableLayouts, ResolvesLabelAndIcon) {
  TableBuilder b;
  // The label: French first in the table, the default after it; then a string that
  // refers to it, and entries missing from some configurations.
  b.add(kString, 0, {.language = "fr"}, tableString("Cinéma"));
  b.add(kString, 0, {}, tableString("Cinema"));
  b.add(kString, 1, {}, tableRef(id(kString, 0)));
  b.add(kString, 3, {.language = "de"}, tableString("Kino"));
  b.add(kString, 3, {.language = "it"}, tableString("Cinema italiano"));
  // The icon: rasters in several densities, the sharpest of them also for night mode
  // (listed first), and an adaptive icon for any density.
  b.add(kDrawable, 2, {.density = 160, .sdk = 4}, tableString("res/mipmap-mdpi-v4/icon.png"));
  b.add(kDrawable, 2, {.density = 640, .night = true, .sdk = 8},
        tableString("res/mipmap-night-xxxhdpi-v8/icon.png"));
  b.add(kDrawable, 2, {.density = 640, .sdk = 4}, tableString("res/mipmap-xxxhdpi-v4/icon.webp"));
  b.add(kDrawable, 2, {.density = 480, .sdk = 4}, tableString("res/mipmap-xxhdpi-v4/icon.png"));
  b.add(kDrawable, 2, {.density = 0xfffe, .sdk = 26},
        tableString("res/mipmap-anydpi-v26/icon.xml"));
  // An icon that is an adaptive icon only, and one that is a bag.
  b.add(kDrawable, 4, {.density = 0xfffe, .sdk = 26}, tableString("res/mipmap-anydpi-v26/a.xml"));
  b.add(kDrawable, 5, {}, {.complex = true});
  // An icon without a density qualifier, which Android takes for mdpi, beside ldpi.
  b.add(kDrawable, 7, {.density = 120, .sdk = 4}, tableString("res/drawable-ldpi-v4/i.png"));
  b.add(kDrawable, 7, {}, tableString("res/drawable/i.png"));
  // An icon that refers to another drawable per density.
  b.add(kDrawable, 6, {}, tableRef(id(kDrawable, 2)));
  std::string bytes = b.build(GetParam());
  MemorySource source(bytes);
  auto table = Table::open(source);
  ASSERT_TRUE(table) << table.error().text();

  EXPECT_EQ(table->text(id(kString, 0)).value(), "Cinema");
  EXPECT_EQ(table->text(id(kString, 1)).value(), "Cinema");
  // No default configuration: the first one there is.
  EXPECT_EQ(table->text(id(kString, 3)).value(), "Kino");
  EXPECT_EQ(table->text(id(kString, 2)).value(), std::nullopt);
  EXPECT_EQ(table->text(0x01040000).value(), std::nullopt);

  auto values = table->values(id(kDrawable, 2));
  ASSERT_TRUE(values) << values.error().text();
  EXPECT_EQ(values->size(), 5u);
  auto icon = table->icon(id(kDrawable, 2));
  ASSERT_TRUE(icon && *icon);
  EXPECT_EQ((*icon)->path, "res/mipmap-xxxhdpi-v4/icon.webp");
  EXPECT_EQ((*icon)->density, 640);
  EXPECT_EQ(table->icon(id(kDrawable, 4)).value(), std::nullopt);
  EXPECT_EQ(table->icon(id(kDrawable, 5)).value(), std::nullopt);
  auto unqualified = table->icon(id(kDrawable, 7));
  ASSERT_TRUE(unqualified && *unqualified);
  EXPECT_EQ((*unqualified)->path, "res/drawable/i.png");
  auto referred = table->icon(id(kDrawable, 6));
  ASSERT_TRUE(referred && *referred);
  EXPECT_EQ((*referred)->path, "res/mipmap-xxxhdpi-v4/icon.webp");
}

std::string layoutName(const ::testing::TestParamInfo<EntryLayout>& info) {
  switch (info.param) {
    case EntryLayout::kOffsets32:
      return "Offsets32";
    case EntryLayout::kOffsets16:
      return "Offsets16";
    case EntryLayout::kSparse:
      return "Sparse";
    case EntryLayout::kCompact:
      return "Compact";
  }
  return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(Layouts, TableLayouts,
                         ::testing::Values(EntryLayout::kOffsets32, EntryLayout::kOffsets16,
                                           EntryLayout::kSparse, EntryLayout::kCompact),
                         layoutName);

// A reference is followed once: a string behind two references is not looked for.
TEST(ResourceTable, FollowsOneReference) {
  TableBuilder b;
  b.add(kString, 0, {}, tableString("Deep"));
  b.add(kString, 1, {}, tableRef(id(kString, 0)));
  b.add(kString, 2, {}, tableRef(id(kString, 1)));
  b.add(kString, 3, {}, tableRef(id(kString, 3)));
  std::string bytes = b.build(EntryLayout::kOffsets32);
  MemorySource source(bytes);
  auto table = Table::open(source);
  ASSERT_TRUE(table) << table.error().text();
  EXPECT_EQ(table->text(id(kString, 1)).value(), "Deep");
  EXPECT_EQ(table->text(id(kString, 2)).value(), std::nullopt);
  EXPECT_EQ(table->text(id(kString, 3)).value(), std::nullopt);
}

// The offset of the first chunk of a type, at any depth of the package.
std::size_t findChunk(const std::string& t, std::uint16_t type) {
  auto u16 = [&](std::size_t at) {
    return std::uint16_t(std::uint8_t(t[at]) | std::uint8_t(t[at + 1]) << 8);
  };
  auto u32 = [&](std::size_t at) {
    return std::uint32_t(u16(at)) | std::uint32_t(u16(at + 2)) << 16;
  };
  for (std::size_t at = 12; at + 8 <= t.size();) {
    if (u16(at) == type) return at;
    // Into the package, past everything else.
    at += u16(at) == 0x0200 ? u16(at + 2) : u32(at + 4);
  }
  ADD_FAILURE() << "no chunk of type " << type;
  return 0;
}

// Damage anywhere in the table is an error, never a read outside it.
TEST(ResourceTable, RefusesDamagedTables) {
  using B = testing::XmlBuilder;
  TableBuilder b;
  b.add(kString, 0, {}, tableString("Label"));
  b.add(kString, 0, {.language = "fr"}, tableString("Étiquette"));
  std::string t = b.build(EntryLayout::kOffsets32);
  std::size_t type = findChunk(t, 0x0201);
  std::size_t typeSize = std::uint8_t(t[type + 4]) | std::uint8_t(t[type + 5]) << 8;
  std::size_t pool = 12;
  auto patched = [&](std::size_t at, const std::string& bytes) {
    std::string copy = t;
    copy.replace(at, bytes.size(), bytes);
    return copy;
  };
  // The first type chunk: its 84-byte header, a 4-byte offset table, then the entry (8
  // bytes) and its value (data at 12 past the entry).
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"not a table", "\x03\x00\x08\x00\x08\x00\x00\x00"},
      {"table larger than the bytes", patched(4, B::u32(static_cast<std::uint32_t>(t.size() + 8)))},
      {"type chunk past the package", patched(type + 4, B::u32(0x00fffff0))},
      {"configuration larger than its header", patched(type + 20, B::u32(0x400))},
      {"entry offset past the table", patched(type + 84, B::u32(0x00fffff0))},
      // The entry of the next chunk, in French, sits exactly one chunk further on.
      {"entry offset into the next chunk",
       patched(type + 84, B::u32(static_cast<std::uint32_t>(typeSize)))},
      {"entries past the chunk", patched(type + 16, B::u32(0x00fffff0))},
      {"string index past the pool", patched(type + 84 + 4 + 12, B::u32(9))},
      {"string data past the pool", patched(pool + 20, B::u32(0x00fffff0))},
  };
  for (const auto& c : cases) {
    MemorySource source(c.bytes);
    auto table = Table::open(source);
    if (table) EXPECT_FALSE(table->text(id(kString, 0))) << c.what;
  }
}

}  // namespace
}  // namespace kestrova::apk::res
