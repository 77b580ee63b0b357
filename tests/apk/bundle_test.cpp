// App bundles made by tests/apk/build_test_apks.py from APKs that aapt built: each layout
// read as one app, each damaged bundle refused with its own kind, the parts each kind of
// TV takes, and every part's bytes as Python's zipfile extracts them.

#include "apk/bundle.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apk/test_apks.hpp"
#include "apk/verdict.hpp"
#include "helpers/sha256.hpp"

namespace kestrova::apk {
namespace {

using testing::readTestFile;
using testing::testApkPath;

boost::json::object bundleCases() {
  return boost::json::parse(readTestFile("bundle/bundles.json")).as_object();
}

const boost::json::object& bundleCase(const boost::json::object& doc, std::string_view file) {
  for (const auto& c : doc.at("cases").as_array()) {
    if (c.at("file").as_string() == file) return c.as_object();
  }
  ADD_FAILURE() << "no case " << file;
  static const boost::json::object none;
  return none;
}

// The bundle file held open for the test's length.
struct OpenBundle {
  explicit OpenBundle(const std::string& file)
      : source(FileSource::open(testApkPath("bundle/" + file))) {}
  support::Result<FileSource> source;
};

// What a reader gave: the digest and count of its bytes, and the error it ended with.
struct Streamed {
  std::string sha256;
  std::uint64_t length = 0;
  std::optional<std::string> error;
};

Streamed stream(support::Reader& reader) {
  testing::Sha256 hash;
  Streamed out;
  // An odd size, so that reads end inside the inflater's buffers.
  char buf[3001];
  for (;;) {
    auto n = reader.read(buf);
    if (!n) {
      out.error = n.error().text();
      return out;
    }
    if (*n == 0) {
      out.sha256 = hash.hex();
      return out;
    }
    hash.update(std::string_view(buf, *n));
    out.length += *n;
  }
}

// Every bundle: recognised as a bundle by its content, then read whole or refused with the
// kind bundles.json names. A bundle that opens lists exactly the APKs zipfile wrote, each
// as aapt reads it, and streams each part's bytes as zipfile extracts them.
TEST(Bundle, ReadsEachLayoutAndRefusesEachDamage) {
  auto doc = bundleCases();
  ASSERT_FALSE(doc.at("cases").as_array().empty());
  for (const auto& value : doc.at("cases").as_array()) {
    const auto& c = value.as_object();
    std::string file(c.at("file").as_string());
    std::string why(c.at("why").as_string());
    SCOPED_TRACE(file + ": " + why);
    OpenBundle b(file);
    ASSERT_TRUE(b.source) << b.source.error().text();

    auto kind = recognise(*b.source);
    auto bundle = Bundle::open(*b.source);
    if (!c.at("refusal").is_null()) {
      std::string refusal(c.at("refusal").as_string());
      if (refusal == "zip_without_apk") {
        ASSERT_FALSE(kind);
        EXPECT_EQ(support::errorKindName(kind.error().kind()), refusal);
      } else {
        EXPECT_EQ(kind, FileKind::bundle);
      }
      ASSERT_FALSE(bundle);
      EXPECT_EQ(support::errorKindName(bundle.error().kind()), refusal) << bundle.error().text();
      continue;
    }
    EXPECT_EQ(kind, FileKind::bundle);
    ASSERT_TRUE(bundle) << bundle.error().text();

    const auto& apks = c.at("apks").as_array();
    ASSERT_EQ(bundle->apks().size(), apks.size());
    for (std::size_t i = 0; i < apks.size(); ++i) {
      const Split& s = bundle->apks()[i];
      const auto& want = apks[i].as_object();
      std::string part(want.at("part").as_string());
      SCOPED_TRACE(s.entry + " (" + part + ")");
      EXPECT_EQ(s.entry, want.at("entry").as_string());
      EXPECT_EQ(s.method, want.at("method").as_int64());
      EXPECT_EQ(s.size, want.at("size").to_number<std::uint64_t>());
      EXPECT_EQ(s.storedSize, want.at("stored_size").to_number<std::uint64_t>());
      EXPECT_EQ(splitKindName(s.config.kind), want.at("kind").as_string());

      auto badging = testing::parseBadging(readTestFile("bundle/parts/" + part + ".badging.txt"));
      EXPECT_EQ(s.package, badging.package);
      EXPECT_EQ(std::to_string(s.versionCode), badging.versionCode);
      EXPECT_EQ(s.splitName, badging.split);
      EXPECT_EQ(s.nativeAbis, badging.nativeCode);
      EXPECT_EQ(s.isSplitRequired, part == "base");

      auto reader = bundle->read(s);
      ASSERT_TRUE(reader) << reader.error().text();
      Streamed got = stream(**reader);
      if (want.at("sha256").is_null()) {
        // Bytes that miss their CRC-32: an error, never a clean end.
        EXPECT_TRUE(got.error) << "read to its end";
        EXPECT_LE(got.length, s.size);
        continue;
      }
      EXPECT_FALSE(got.error) << *got.error;
      EXPECT_EQ(got.sha256, want.at("sha256").as_string());
      EXPECT_EQ(got.length, s.size);
    }

    const auto& obbs = c.at("obbs").as_array();
    ASSERT_EQ(bundle->obbs().size(), obbs.size());
    for (std::size_t i = 0; i < obbs.size(); ++i) {
      const Obb& o = bundle->obbs()[i];
      const auto& want = obbs[i].as_object();
      SCOPED_TRACE(o.entry);
      EXPECT_EQ(o.entry, want.at("entry").as_string());
      EXPECT_EQ(o.target, want.at("target").as_string());
      EXPECT_EQ(o.size, want.at("size").to_number<std::uint64_t>());
      auto reader = bundle->read(o);
      ASSERT_TRUE(reader) << reader.error().text();
      Streamed got = stream(**reader);
      EXPECT_FALSE(got.error) << *got.error;
      EXPECT_EQ(got.sha256, want.at("sha256").as_string());
      EXPECT_EQ(got.length, o.size);
    }

    // The app as its base (or first standalone) says, and aapt with it.
    std::string first(apks.at(0).at("part").as_string());
    auto badging = testing::parseBadging(readTestFile("bundle/parts/" + first + ".badging.txt"));
    EXPECT_EQ(bundle->details().label, badging.label);
    EXPECT_EQ(bundle->details().versionName, badging.versionName);
    ASSERT_TRUE(bundle->details().icon);
    EXPECT_EQ(bundle->details().icon->path, badging.icons.begin()->second);
  }
}

// A single APK stays on its own road, and a file that is no ZIP is neither.
TEST(Bundle, TellsAnApkFromABundleByContent) {
  auto apk = FileSource::open(testApkPath("tv.apk"));
  ASSERT_TRUE(apk);
  EXPECT_EQ(recognise(*apk), FileKind::apk);
  EXPECT_FALSE(Bundle::open(*apk));

  std::string text = readTestFile("tv.badging.txt");
  MemorySource notZip(text);
  auto kind = recognise(notZip);
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error().kind(), support::ErrorKind::notAPK);
}

DeviceProfile tv(std::vector<std::string> abis, std::optional<int> density,
                 std::vector<std::string> locales) {
  DeviceProfile d;
  d.sdk = 25;
  d.abis = std::move(abis);
  d.density = density;
  d.locales = std::move(locales);
  return d;
}

const std::vector<std::string> kArm32 = {"armeabi-v7a", "armeabi"};
const std::vector<std::string> kArm64 = {"arm64-v8a", "armeabi-v7a", "armeabi"};
const std::vector<std::string> kIntel = {"x86"};
// An Intel TV that also runs ARM code through a translator.
const std::vector<std::string> kIntelFirst = {"x86_64", "x86", "armeabi-v7a"};

// What a part is called in the table: its split name, "base", or for a standalone its
// entry.
std::string partName(const Split& s) {
  if (s.config.kind == SplitKind::standalone) return s.entry;
  return s.splitName.value_or("base");
}

// The parts each TV takes, derived by hand from the rules: the TV's best ABI, the
// density at or above its own (else the largest below), its languages; the feature split
// with its own density split always.
TEST(Bundle, ChoosesThePartsEachTvTakes) {
  struct Case {
    const char* bundle;
    DeviceProfile tv;
    std::vector<std::string> parts;
    std::vector<std::string> unmatched;
  };
  const std::vector<std::string> feature = {"extras", "extras.config.xxhdpi"};
  auto with = [&](std::vector<std::string> parts) {
    parts.insert(parts.begin(), "base");
    parts.insert(parts.end(), feature.begin(), feature.end());
    return parts;
  };
  const Case cases[] = {
      {"app.apks", tv(kArm32, 213, {"fr-FR"}),
       with({"config.hdpi", "config.fr", "config.armeabi_v7a"})},
      {"app.apks", tv(kArm64, 320, {"de-DE"}),
       with({"config.xhdpi", "config.de", "config.arm64_v8a"})},
      {"app.apks", tv(kIntel, 480, {"ja-JP"}), with({"config.xxhdpi", "config.x86"})},
      {"app.apks", tv(kArm64, 640, {"fr-CA"}),
       with({"config.xxhdpi", "config.fr", "config.fr_CA", "config.arm64_v8a"})},
      {"app.apks", tv(kArm32, 480, {"de-DE", "fr-FR"}),
       with({"config.xxhdpi", "config.fr", "config.de", "config.armeabi_v7a"})},
      // Nothing known: 32-bit ARM, xhdpi, English.
      {"app.apks", tv({}, std::nullopt, {}),
       with({"config.xhdpi", "config.en", "config.armeabi_v7a"})},
      // The TV's order of ABIs decides, not which code is newer.
      {"app.apks", tv({"armeabi-v7a", "arm64-v8a"}, 320, {"en-GB"}),
       with({"config.xhdpi", "config.en", "config.armeabi_v7a"})},
      {"app.xapk", tv(kArm64, 120, {"en-US"}),
       with({"config.hdpi", "config.en", "config.arm64_v8a"})},
      {"app.xapk", tv(kIntelFirst, 320, {"fr-CA", "de-DE"}),
       with({"config.xhdpi", "config.fr", "config.de", "config.fr_CA", "config.x86"})},
      {"plain.zip", tv(kArm64, 213, {"fr-FR"}),
       with({"config.hdpi", "config.fr", "config.arm64_v8a"})},
      // No x86 split: the next of the TV's ABIs that the bundle has.
      {"app.apkm", tv(kIntelFirst, 480, {"fr-FR"}),
       with({"config.xxhdpi", "config.fr", "config.armeabi_v7a"})},
      // No x86 split in the .apkm: the ABI is told, not guessed.
      {"app.apkm",
       tv(kIntel, 320, {"de-DE"}),
       with({"config.xhdpi", "config.de"}),
       {"arm64-v8a", "armeabi-v7a"}},
      {"standalones.apks",
       tv(kArm32, 213, {"fr-FR"}),
       {"standalones/standalone-armeabi_v7a_hdpi.apk"}},
      {"standalones.apks", tv(kArm64, 480, {}), {"standalones/standalone-arm64_v8a_xxhdpi.apk"}},
      {"standalones.apks",
       tv({}, std::nullopt, {}),
       {"standalones/standalone-armeabi_v7a_xxhdpi.apk"}},
      {"standalones.apks", tv(kIntel, 320, {}), {}, {"arm64-v8a", "armeabi-v7a"}},
  };
  auto doc = bundleCases();
  for (const auto& c : cases) {
    std::string facts = std::string(c.bundle) + " abis=" + std::to_string(c.tv.abis.size()) +
                        " density=" + std::to_string(c.tv.density.value_or(0)) +
                        " locales=" + (c.tv.locales.empty() ? "" : c.tv.locales.front());
    SCOPED_TRACE(facts);
    OpenBundle b(c.bundle);
    ASSERT_TRUE(b.source);
    auto bundle = Bundle::open(*b.source);
    ASSERT_TRUE(bundle) << bundle.error().text();
    Selection chosen = bundle->choose(c.tv);

    std::vector<std::string> names;
    std::uint64_t bytes = 0;
    for (const auto& s : chosen.splits) {
      names.push_back(partName(s));
      bytes += s.size;
    }
    EXPECT_EQ(names, c.parts);
    EXPECT_EQ(chosen.details.abiSplitsUnmatched, c.unmatched);
    EXPECT_EQ(chosen.splitBytes, bytes);
    EXPECT_EQ(chosen.partsInAll, bundleCase(doc, c.bundle).at("apks").as_array().size());
  }
}

// The chosen parts judged as one app.
TEST(Bundle, JudgesTheChosenPartsAsOneApp) {
  struct Case {
    const char* name;
    const char* bundle;
    DeviceProfile tv;
    std::optional<Blocker> blocker;
    std::vector<std::string> nativeAbis;
    // The TV has room for the chosen parts, and not for the expansion files beside them.
    bool roomForPartsOnly = false;
  };
  auto onSdk = [](DeviceProfile d, int sdk) {
    d.sdk = sdk;
    return d;
  };
  DeviceProfile old = onSdk(tv(kArm32, 320, {}), 21);
  const Case cases[] = {
      {"the base goes with its splits",
       "app.apks",
       tv(kArm32, 320, {}),
       std::nullopt,
       {"armeabi-v7a"}},
      {"no part for the TV's processor",
       "app.apkm",
       tv(kIntel, 320, {}),
       Blocker::noSplitForAbi,
       {}},
      {"the base's minimum Android", "app.apks", old, Blocker::olderSdk, {"armeabi-v7a"}},
      {"expansion files count against the space",
       "app.xapk",
       tv(kArm32, 320, {}),
       Blocker::tooLarge,
       {"armeabi-v7a"},
       true},
      {"a standalone is a whole app",
       "standalones.apks",
       tv(kArm64, 320, {}),
       std::nullopt,
       {"arm64-v8a"}},
      // The 64-bit standalones ask for Android 7 (API 24), the 32-bit ones for API 22.
      {"the chosen standalone's own minimum Android",
       "standalones.apks",
       onSdk(tv(kArm64, 320, {}), 23),
       Blocker::olderSdk,
       {"arm64-v8a"}},
      {"a 32-bit standalone on the same Android",
       "standalones.apks",
       onSdk(tv(kArm32, 320, {}), 23),
       std::nullopt,
       {"armeabi-v7a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenBundle b(c.bundle);
    ASSERT_TRUE(b.source);
    auto bundle = Bundle::open(*b.source);
    ASSERT_TRUE(bundle) << bundle.error().text();
    Selection chosen = bundle->choose(c.tv);
    EXPECT_EQ(chosen.details.nativeAbis, c.nativeAbis);
    std::uint64_t size = chosen.splitBytes;
    for (const auto& o : chosen.obbs) size += o.size;
    EXPECT_EQ(chosen.details.size, size);
    DeviceProfile device = c.tv;
    if (c.roomForPartsOnly) {
      ASSERT_FALSE(chosen.obbs.empty());
      device.freeBytes = chosen.splitBytes;
    }
    Verdict v = judge(chosen.details, device);
    EXPECT_EQ(v.blocker, c.blocker) << v.blockedText;
  }
  // The base judged alone still needs its parts.
  OpenBundle b("app.apks");
  ASSERT_TRUE(b.source);
  auto bundle = Bundle::open(*b.source);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(judge(bundle->details(), tv(kArm32, 320, {})).blocker, Blocker::needsSplits);
}

}  // namespace
}  // namespace kestrova::apk
