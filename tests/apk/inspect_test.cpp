#include "apk/inspect.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "apk/test_apks.hpp"
#include "support/text.hpp"

namespace kestrova::apk {
namespace {

using testing::Badging;
using testing::readTestFile;
using testing::testApkPath;

// A source that counts what is read through it.
class CountingSource final : public ByteSource {
 public:
  explicit CountingSource(const ByteSource& base) : base_(base) {}
  std::uint64_t size() const override { return base_.size(); }
  support::Status readAt(std::uint64_t offset, std::span<char> out) const override {
    read_ += out.size();
    return base_.readAt(offset, out);
  }
  std::uint64_t bytesRead() const { return read_; }

 private:
  const ByteSource& base_;
  mutable std::uint64_t read_ = 0;
};

AppDetails inspectFile(const std::string& name) {
  auto source = FileSource::open(testApkPath(name + ".apk"));
  EXPECT_TRUE(source) << name << ": " << (source ? "" : source.error().text());
  if (!source) return {};
  auto details = inspect(*source);
  EXPECT_TRUE(details) << name << ": " << (details ? "" : details.error().text());
  return details.value_or(AppDetails{});
}

bool isRaster(const std::string& path) {
  std::string lower = support::asciiLower(path);
  return lower.ends_with(".png") || lower.ends_with(".webp") || lower.ends_with(".jpg");
}

// The density a configuration of aapt's resource dump names ("xxhdpi-v4": 480), ranked
// as the sharpest-image choice ranks it: no density qualifier is mdpi, anydpi and nodpi
// come last.
int dumpedDensityRank(const std::string& config) {
  static const std::vector<std::pair<std::string, int>> kQualifiers = {
      {"ldpi", 120},   {"mdpi", 160},    {"tvdpi", 213}, {"hdpi", 240}, {"xhdpi", 320},
      {"xxhdpi", 480}, {"xxxhdpi", 640}, {"anydpi", 0},  {"nodpi", 1}};
  std::istringstream parts(config);
  std::string part;
  while (std::getline(parts, part, '-')) {
    for (const auto& [q, rank] : kQualifiers) {
      if (part == q) return rank;
    }
  }
  return 160;
}

// The icon file aapt's output calls for. aapt names, for each screen density, the file
// Android would pick there: the sharpest raster among those is the answer. When every
// density picks an adaptive icon (XML), the rasters are in the icon resource's other
// configurations, which aapt's resource dump lists (a reference followed once).
std::optional<std::string> expectedIcon(const std::string& name, const Badging& badging,
                                        testing::XmlNode& tree) {
  for (auto it = badging.icons.rbegin(); it != badging.icons.rend(); ++it) {
    if (it->first < 0xfffe && isRaster(it->second)) return it->second;
  }
  auto applications = testing::elements(tree, "application");
  if (badging.icons.empty() || applications.empty()) return std::nullopt;
  auto icon = testing::xmlReference(*applications[0], "android:icon");
  if (!icon) return std::nullopt;
  std::string dump = readTestFile(name + ".resources.txt");
  std::vector<testing::DumpedValue> values;
  for (const auto& v : testing::dumpedValues(dump, *icon)) {
    if (v.type == 0x01) {
      auto referred = testing::dumpedValues(dump, v.data);
      values.insert(values.end(), referred.begin(), referred.end());
    } else {
      values.push_back(v);
    }
  }
  std::optional<std::string> best;
  int bestRank = -1;
  for (const auto& v : values) {
    if (v.type == 0x03 && isRaster(v.text) && dumpedDensityRank(v.config) > bestRank) {
      best = v.text;
      bestRank = dumpedDensityRank(v.config);
    }
  }
  return best;
}

std::vector<std::string> launchableNames(const Manifest& m, bool leanback) {
  std::vector<std::string> out;
  for (const auto& a : m.launchableActivities) {
    // aapt leaves aliases out of its lists.
    if (!a.alias && (leanback ? a.leanback : a.launcher)) out.push_back(a.name);
  }
  return out;
}

// Every test APK, and Android's framework: our details agree with aapt's, field by
// field. aapt's badging is the oracle; what it does not print (the major version code,
// isSplitRequired, enabled and exported, literal labels) comes from its dump of the
// manifest.
class AgreesWithAapt : public ::testing::TestWithParam<std::string> {};

TEST_P(AgreesWithAapt, FieldByField) {
  const std::string name = GetParam();
  AppDetails details = inspectFile(name);
  const Manifest& m = details.manifest;
  Badging b = testing::parseBadging(readTestFile(name + ".badging.txt"));
  auto tree = testing::parseXmlTree(readTestFile(name + ".xmltree.txt"));
  auto manifests = testing::elements(*tree, "manifest");
  ASSERT_EQ(manifests.size(), 1u);
  testing::XmlNode& manifest = *manifests[0];

  EXPECT_EQ(details.size, std::filesystem::file_size(testApkPath(name + ".apk")));
  EXPECT_EQ(m.package, b.package);
  std::int64_t major = testing::xmlNumber(manifest, "android:versionCodeMajor").value_or(0);
  EXPECT_EQ(m.versionCode, major << 32 | std::stoll(b.versionCode));
  EXPECT_EQ(details.versionName.value_or(""), b.versionName);
  EXPECT_EQ(m.split, b.split);
  EXPECT_EQ(m.minSdkVersion, b.sdkVersion.value_or("1"));
  EXPECT_EQ(m.targetSdkVersion, b.targetSdkVersion);
  EXPECT_EQ(m.isSplitRequired,
            testing::xmlNumber(manifest, "android:isSplitRequired").value_or(0) != 0);

  auto applications = testing::elements(*tree, "application");
  std::optional<std::string> label = b.label;
  if (!label && !applications.empty()) label = testing::xmlText(*applications[0], "android:label");
  EXPECT_EQ(details.label, label);

  auto icon = expectedIcon(name, b, *tree);
  EXPECT_EQ(details.icon ? std::optional(details.icon->path) : std::nullopt, icon);
  if (details.icon) {
    // The media type comes from the bytes; the fixtures' files are named after theirs.
    bool webp = details.icon->path.ends_with(".webp");
    EXPECT_EQ(details.icon->mediaType, webp ? "image/webp" : "image/png");
    EXPECT_EQ(details.icon->bytes.substr(0, 4), webp ? "RIFF" : "\x89PNG");
  }

  EXPECT_EQ(launchableNames(m, false), b.launchable);
  EXPECT_EQ(launchableNames(m, true), b.leanbackLaunchable);
  for (const auto& a : m.launchableActivities) {
    for (auto* node : testing::elements(*tree, "activity")) {
      auto written = testing::xmlText(*node, "android:name");
      if (!written || resolveClassName(m.package, *written) != a.name) continue;
      auto flag = [&](const char* attr) -> std::optional<bool> {
        auto v = testing::xmlNumber(*node, attr);
        if (!v) return std::nullopt;
        return *v != 0;
      };
      EXPECT_EQ(a.enabled, flag("android:enabled")) << a.name;
      EXPECT_EQ(a.exported, flag("android:exported")) << a.name;
    }
  }

  std::vector<std::string> abis = b.nativeCode;
  std::sort(abis.begin(), abis.end());
  EXPECT_EQ(details.nativeAbis, abis);
  std::vector<std::string> features = m.requiredFeatures, expectedFeatures = b.features;
  std::sort(features.begin(), features.end());
  std::sort(expectedFeatures.begin(), expectedFeatures.end());
  EXPECT_EQ(features, expectedFeatures);
  EXPECT_EQ(m.glEsVersion, b.glEs);
}

INSTANTIATE_TEST_SUITE_P(TestApks, AgreesWithAapt,
                         ::testing::Values("tv", "phone", "literal", "codename", "abis", "arm64",
                                           "split", "base_required", "touchscreen", "adaptive",
                                           "adaptive_only", "tv_deflated_table",
                                           "tv_stored_manifest", "tv_streamed",
                                           "tv_manifest_second", "framework-res"),
                         [](const auto& info) {
                           std::string n = info.param;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

// Native ABIs are the folders where Android's installer looks for libraries,
// lib/<abi>/<name>.so; aapt lists every folder under lib/ that holds any file.
TEST(Inspect, NativeAbisAreWhereAndroidLooks) {
  AppDetails details = inspectFile("odd_libs");
  EXPECT_EQ(details.nativeAbis, (std::vector<std::string>{"arm64-v8a", "armeabi-v7a"}));
  std::vector<std::string> aapt =
      testing::parseBadging(readTestFile("odd_libs.badging.txt")).nativeCode;
  EXPECT_NE(std::find(aapt.begin(), aapt.end(), "x86"), aapt.end());
}

// A deflated table past the inflate cap leaves the label and icon unresolved; the rest of
// the details still stand (aapt, which loads any table whole, still finds them).
TEST(Inspect, DeflatedTableOverTheCapLeavesLabelAndIconOut) {
  AppDetails big = inspectFile("tv_big_table");
  AppDetails plain = inspectFile("tv");
  ASSERT_TRUE(plain.label && plain.icon);
  EXPECT_FALSE(big.label);
  EXPECT_FALSE(big.icon);
  EXPECT_EQ(big.manifest, plain.manifest);
  EXPECT_EQ(big.versionName, plain.versionName);
  EXPECT_TRUE(testing::parseBadging(readTestFile("tv_big_table.badging.txt")).label);
}

// An icon file past the cap is no icon; the rest of the details stand.
TEST(Inspect, IconPastTheCapIsNoIcon) {
  AppDetails details = inspectFile("big_icon");
  Badging b = testing::parseBadging(readTestFile("big_icon.badging.txt"));
  ASSERT_FALSE(b.icons.empty());
  EXPECT_GT(std::filesystem::file_size(testApkPath("big_icon.apk")), kMaxIconSize);
  EXPECT_FALSE(details.icon);
  EXPECT_EQ(details.label, b.label);
  EXPECT_EQ(details.manifest.package, b.package);
}

// The framework's 31.8 MB table is read by position: looking up its label and icon
// reads a sliver of the file.
TEST(Inspect, ReadsLittleOfALargeTable) {
  auto file = FileSource::open(testApkPath("framework-res.apk"));
  ASSERT_TRUE(file) << file.error().text();
  CountingSource counting(*file);
  auto details = inspect(counting);
  ASSERT_TRUE(details) << details.error().text();
  ASSERT_TRUE(details->label && details->icon);
  EXPECT_LT(counting.bytesRead(), 4u << 20) << "of " << file->size();
}

// A file still arriving: its first entry, the manifest, is read as soon as its data (and
// the descriptor after it) is in; one byte less is not enough.
TEST(Inspect, ManifestAtStartOnceItsDataIsIn) {
  for (std::string name : {"tv", "tv_stored_manifest", "tv_streamed", "phone", "codename"}) {
    SCOPED_TRACE(name);
    std::string bytes = readTestFile(name + ".apk");
    std::istringstream start(readTestFile(name + ".start.txt"));
    std::string first;
    std::size_t end = 0;
    start >> first >> end;
    ASSERT_EQ(first, "AndroidManifest.xml");
    AppDetails whole = inspectFile(name);

    auto early = inspectManifestAtStart(std::string_view(bytes).substr(0, end));
    ASSERT_TRUE(early);
    EXPECT_EQ(*early, whole.manifest);
    EXPECT_FALSE(inspectManifestAtStart(std::string_view(bytes).substr(0, end - 1)));
    EXPECT_FALSE(inspectManifestAtStart(std::string_view(bytes).substr(0, 30)));
    // A changed byte in the CRC-32 that follows the data, or in the header's own.
    std::string damaged = bytes;
    damaged[name == "tv_streamed" ? end - 12 : 14] ^= 0x01;
    EXPECT_FALSE(inspectManifestAtStart(std::string_view(damaged).substr(0, end)));
  }
  // Archives whose first entry is another file: even one that holds a manifest.
  EXPECT_FALSE(inspectManifestAtStart(readTestFile("zip/stored_and_deflated.zip")));
  EXPECT_FALSE(inspectManifestAtStart(readTestFile("tv_manifest_second.apk")));
}

// Whatever is wrong with a file, the person reads one text, and nothing crashes.
TEST(Inspect, DamagedFilesGiveOneError) {
  std::string tv = readTestFile("tv.apk");
  std::string manifestOnly = readTestFile("fuzz/apk_binary_xml_fuzz/tv");
  std::string flipped = tv;
  // The manifest's deflated data starts right after its local header (30 bytes and the
  // name): a changed byte there breaks its inflate or its CRC-32.
  flipped[30 + 19 + 40] ^= 0x55;
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"half of it", tv.substr(0, tv.size() / 2)},
      {"its last byte gone", tv.substr(0, tv.size() - 1)},
      {"manifest data damaged", flipped},
      {"a compiled manifest, not an archive", manifestOnly},
      {"an archive without a manifest", readTestFile("zip/stored_and_deflated.zip")},
  };
  for (const auto& c : cases) {
    MemorySource source(c.bytes);
    auto details = inspect(source);
    ASSERT_FALSE(details) << c.what;
    EXPECT_EQ(details.error().text(), "could not read the app\u2019s details") << c.what;
  }
}

}  // namespace
}  // namespace kestrova::apk
