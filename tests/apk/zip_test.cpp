#include "apk/zip.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "apk/test_apks.hpp"

namespace kestrova::apk::zip {
namespace {

using testing::readTestFile;

// Reads an entry through the streaming reader in pieces of an odd size, so that reads
// end inside the inflater's buffers and never line up with them.
support::Result<std::string> readStreamed(const Archive& archive, const Entry& entry) {
  auto reader = archive.openReader(entry);
  if (!reader) return std::unexpected(reader.error());
  std::string out;
  char buf[7777];
  for (;;) {
    auto n = (*reader)->read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// Archives that Python's zipfile wrote (tests/apk/build_test_apks.py), some damaged on
// purpose afterwards. cases.json says what zipfile put in each and what the damage
// takes away: the archive as a whole, or single entries.
TEST(ZipArchive, ReadsWhatZipfileWrote) {
  auto doc = boost::json::parse(readTestFile("zip/cases.json")).as_object();
  const auto& contents = doc.at("contents").as_object();
  const auto& cases = doc.at("cases").as_array();
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    std::string file(c.at("file").as_string());
    SCOPED_TRACE(file + " " + std::string(c.at("why").as_string()));
    std::string bytes = readTestFile("zip/" + file);
    MemorySource source(bytes);
    auto archive = Archive::open(source);
    if (!c.at("opens").as_bool()) {
      EXPECT_FALSE(archive);
      continue;
    }
    ASSERT_TRUE(archive) << archive.error().text();
    const auto& expected = c.at("entries").as_array();
    ASSERT_EQ(archive->entries().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const Entry& e = archive->entries()[i];
      const auto& want = expected[i].as_object();
      std::string name(want.at("name").as_string());
      EXPECT_EQ(e.name, name);
      EXPECT_EQ(e.method, want.at("method").as_int64()) << name;
      EXPECT_EQ(e.uncompressedSize, static_cast<std::uint64_t>(want.at("size").as_int64())) << name;
      EXPECT_EQ(e.encrypted(), want.at("encrypted").as_bool()) << name;
      EXPECT_EQ(archive->find(name), &e) << name;

      auto whole = archive->read(e, 1u << 20);
      auto streamed = readStreamed(*archive, e);
      if (want.at("readable").as_bool()) {
        std::string content(contents.at(name).as_string());
        ASSERT_TRUE(whole) << name << ": " << whole.error().text();
        ASSERT_TRUE(streamed) << name << ": " << streamed.error().text();
        EXPECT_EQ(*whole, content) << name;
        EXPECT_EQ(*streamed, content) << name;
      } else {
        EXPECT_FALSE(whole) << name;
        EXPECT_FALSE(streamed) << name;
      }
    }
    EXPECT_EQ(archive->find("missing.txt"), nullptr);
  }
}

// The caps hold against archives that go past them, each of which a reader without the
// cap would open.
TEST(ZipArchive, RefusesWhatGoesPastItsCaps) {
  for (const char* file : {"too_many_entries.zip", "long_name.zip", "huge_directory.zip"}) {
    std::string bytes = readTestFile(std::string("zip/caps/") + file);
    MemorySource source(bytes);
    EXPECT_FALSE(Archive::open(source)) << file;
  }
  // An entry larger than the caller's cap is refused before anything is read of it.
  std::string bytes = readTestFile("zip/stored_and_deflated.zip");
  MemorySource source(bytes);
  auto archive = Archive::open(source);
  ASSERT_TRUE(archive) << archive.error().text();
  const Entry* big = archive->find("big/noise.txt");
  ASSERT_NE(big, nullptr);
  EXPECT_FALSE(archive->read(*big, big->uncompressedSize - 1));
  EXPECT_TRUE(archive->read(*big, big->uncompressedSize));
}

}  // namespace
}  // namespace kestrova::apk::zip
