// An entry of an archive read by position: any range, in any order, gives the bytes
// zipfile put there, whether the entry is stored or deflated; a deflated entry whose
// stream breaks its stated size fails instead.

#include "apk/entry_source.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "apk/test_apks.hpp"

namespace kestrova::apk {
namespace {

using testing::readTestFile;

// Reads that go forward, back to the start and forward again, skip whole blocks and cross
// block boundaries of the inflated stream.
std::vector<std::pair<std::uint64_t, std::uint64_t>> rangesOver(std::uint64_t size) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out = {
      {size - std::min<std::uint64_t>(size, 100), size},
      {0, std::min<std::uint64_t>(size, 10)},
      {size / 2, std::min<std::uint64_t>(size, size / 2 + 70'000)},
      {size / 3, std::min<std::uint64_t>(size, size / 3 + 1)},
      {0, size}};
  if (size > kInflatedBlock) out.push_back({kInflatedBlock - 5, kInflatedBlock + 5});
  return out;
}

TEST(EntrySource, ReadsAnyRangeOfStoredAndDeflatedEntries) {
  auto doc = boost::json::parse(readTestFile("zip/cases.json")).as_object();
  const auto& contents = doc.at("contents").as_object();
  std::string bytes = readTestFile("zip/stored_and_deflated.zip");
  MemorySource file(bytes);
  auto archive = zip::Archive::open(file);
  ASSERT_TRUE(archive) << archive.error().text();
  bool sawBlocks = false;
  for (const auto& e : archive->entries()) {
    std::string name(e.name);
    SCOPED_TRACE(name);
    std::string want(contents.at(name).as_string());
    auto source = entrySource(*archive, e);
    ASSERT_TRUE(source) << source.error().text();
    ASSERT_EQ((*source)->size(), want.size());
    sawBlocks |= e.method == zip::kDeflated && want.size() > kInflatedBlock;
    for (auto [from, to] : rangesOver(want.size())) {
      std::string got(to - from, '\0');
      ASSERT_TRUE((*source)->readAt(from, got)) << from << ".." << to;
      EXPECT_EQ(got, want.substr(from, to - from)) << from << ".." << to;
    }
    char past = 0;
    EXPECT_FALSE((*source)->readAt(want.size(), std::span<char>(&past, 1)));
  }
  EXPECT_TRUE(sawBlocks) << "no deflated entry longer than a block";
}

// The stated size is wrong both ways: a pass that reaches the end finds out.
TEST(EntrySource, DeflatedEntryThatBreaksItsSizeFails) {
  for (const auto& [file, entry] :
       {std::pair{"zip/more_data_than_stated.zip", "big/noise.txt"},
        std::pair{"zip/less_data_than_stated.zip", "dir/deflated.txt"}}) {
    SCOPED_TRACE(file);
    std::string bytes = readTestFile(file);
    MemorySource source(bytes);
    auto archive = zip::Archive::open(source);
    ASSERT_TRUE(archive) << archive.error().text();
    const zip::Entry* e = archive->find(entry);
    ASSERT_NE(e, nullptr);
    auto inner = entrySource(*archive, *e);
    ASSERT_TRUE(inner);
    std::string all((*inner)->size(), '\0');
    EXPECT_FALSE((*inner)->readAt(0, all));
  }
}

}  // namespace
}  // namespace kestrova::apk
