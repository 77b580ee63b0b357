/*
 * Builds compiled manifests with XmlBuilder and checks what parseManifest reads from them.
 * Elements are opened with start and closed with end in nesting order, and build(utf8) picks the
 * string pool's encoding. The parse result is then compared field by field. The tests cover
 * attribute lookup by resource id before name, the defaults, documents cut at every length,
 * documents damaged at each bounds check, and validUtf8's replacement of bad sequences.
 */
#include "apk/manifest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apk/binary_xml.hpp"
#include "apk/xml_builder.hpp"

namespace kestrova::apk {
namespace {

using testing::xmlBool;
using testing::XmlBuilder;
using testing::xmlInt;
using testing::xmlPlain;
using testing::xmlRef;
using testing::xmlString;

// An intent-filter with these actions and categories.
void filter(XmlBuilder& b, std::vector<std::string> actions, std::vector<std::string> categories) {
  // Opens an intent-filter inside whatever element is open, adds each action and category as an
  // empty child, then closes only the filter, so the caller still has to end the activity.
  b.start("intent-filter");
  for (const auto& a : actions) {
    b.start("action", {xmlString("name", attr::kName, "android.intent.action." + a)}).end();
  }
  for (const auto& c : categories) {
    b.start("category", {xmlString("name", attr::kName, "android.intent.category." + c)}).end();
  }
  b.end();
}

// A manifest with every field the reader takes, the way aapt compiles it (android
// attributes found through the resource map), strings in both of the pool's encodings.
class ManifestFields : public ::testing::TestWithParam<bool> {};

TEST_P(ManifestFields, ReadsEveryField) {
  XmlBuilder b;
  // versionCodeMajor 3 and versionCode 7 are read as one 64-bit code: 3 << 32 | 7 = 12884901895.
  // In requiredSplitTypes, "language, density,,abi" is expected back trimmed and without the empty
  // item.
  b.start("manifest",
          {xmlPlain("package", "org.example.app"), xmlInt("versionCode", attr::kVersionCode, 7),
           xmlInt("versionCodeMajor", attr::kVersionCodeMajor, 3),
           xmlString("versionName", attr::kVersionName, "café 🎬 2"),
           xmlPlain("split", "config.arm64_v8a"),
           xmlBool("isSplitRequired", attr::kIsSplitRequired, true),
           xmlString("requiredSplitTypes", attr::kRequiredSplitTypes, "language, density,,abi")});
  // minSdkVersion written as the text "S" stays text, while the integer targetSdkVersion 31 comes
  // back as the string "31".
  b.start("uses-sdk", {xmlString("minSdkVersion", attr::kMinSdkVersion, "S"),
                       xmlInt("targetSdkVersion", attr::kTargetSdkVersion, 31)})
      .end();
  b.start("uses-feature", {xmlString("name", attr::kName, "android.software.leanback")}).end();
  // A feature marked required=false is left out, so only leanback is expected in requiredFeatures.
  b.start("uses-feature", {xmlString("name", attr::kName, "android.hardware.touchscreen"),
                           xmlBool("required", attr::kRequired, false)})
      .end();
  // Of the three GL ES entries, 0x30000 is expected: it is the first and largest of the two
  // required ones, and the non-required 0x30002 is passed over.
  b.start("uses-feature", {xmlInt("glEsVersion", attr::kGlEsVersion, 0x30000)}).end();
  b.start("uses-feature", {xmlInt("glEsVersion", attr::kGlEsVersion, 0x20000)}).end();
  b.start("uses-feature", {xmlInt("glEsVersion", attr::kGlEsVersion, 0x30002),
                           xmlBool("required", attr::kRequired, false)})
      .end();
  b.start("application",
          {xmlRef("label", attr::kLabel, 0x7f040001), xmlRef("icon", attr::kIcon, 0x7f020000)});
  // Three spellings of a class name.
  b.start("activity",
          {xmlString("name", attr::kName, ".Tv"), xmlBool("exported", attr::kExported, true)});
  filter(b, {"MAIN"}, {"LEANBACK_LAUNCHER"});
  b.end();
  // Phone qualifies through its second filter only, since the first has VIEW rather than MAIN. Its
  // enabled=false is kept as a written false, not left unset.
  b.start("activity",
          {xmlString("name", attr::kName, "Phone"), xmlBool("enabled", attr::kEnabled, false)});
  filter(b, {"VIEW"}, {"LAUNCHER"});
  filter(b, {"MAIN"}, {"LAUNCHER", "DEFAULT"});
  b.end();
  b.start("activity", {xmlString("name", attr::kName, "com.other.Both")});
  filter(b, {"MAIN"}, {"LAUNCHER", "LEANBACK_LAUNCHER"});
  b.end();
  // MAIN and LAUNCHER in two filters: no launcher's query matches it.
  b.start("activity", {xmlString("name", attr::kName, ".Split")});
  // This activity has MAIN and LAUNCHER only in separate filters, so it is absent from the
  // expected list.
  filter(b, {"MAIN"}, {});
  filter(b, {}, {"LAUNCHER"});
  b.end();
  // The alias is listed as its own name with the alias flag set, and its filter decides leanback,
  // whatever its target is.
  b.start("activity-alias", {xmlString("name", attr::kName, ".Alias"),
                             xmlString("targetActivity", 0x01010202, ".Tv")});
  filter(b, {"MAIN"}, {"LEANBACK_LAUNCHER"});
  b.end();
  // No filter at all, so this activity is not launchable and not expected.
  b.start("activity", {xmlString("name", attr::kName, ".Settings")}).end();
  b.end();  // application
  // Launchers outside <application> are nobody's.
  b.start("activity", {xmlString("name", attr::kName, ".Stray")});
  // This launcher filter sits outside application and must not reach launchableActivities.
  filter(b, {"MAIN"}, {"LAUNCHER"});
  b.end();
  b.end();  // manifest

  auto m = parseManifest(b.build(GetParam()));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->package, "org.example.app");
  EXPECT_EQ(m->versionCode, (std::int64_t{3} << 32) | 7);
  EXPECT_EQ(m->versionName, (TextOrReference{"café 🎬 2", 0}));
  EXPECT_EQ(m->split, "config.arm64_v8a");
  EXPECT_TRUE(m->isSplitRequired);
  EXPECT_EQ(m->requiredSplitTypes, (std::vector<std::string>{"language", "density", "abi"}));
  EXPECT_EQ(m->minSdkVersion, "S");
  EXPECT_EQ(m->targetSdkVersion, "31");
  EXPECT_EQ(m->requiredFeatures, std::vector<std::string>{"android.software.leanback"});
  EXPECT_EQ(m->glEsVersion, 0x30000u);
  EXPECT_EQ(m->label, (TextOrReference{"", 0x7f040001}));
  EXPECT_EQ(m->icon, (TextOrReference{"", 0x7f020000}));
  // Each entry reads, in order, name, alias, leanback, launcher, enabled and exported. A flag that
  // was never written stays nullopt, and the entries follow document order.
  std::vector<LaunchableActivity> want = {
      {"org.example.app.Tv", false, true, false, std::nullopt, true},
      {"org.example.app.Phone", false, false, true, false, std::nullopt},
      {"com.other.Both", false, true, true, std::nullopt, std::nullopt},
      {"org.example.app.Alias", true, true, false, std::nullopt, std::nullopt},
  };
  EXPECT_EQ(m->launchableActivities, want);
}

// The parameter false builds a UTF-16 pool and true a UTF-8 pool, named as such in the test names.
INSTANTIATE_TEST_SUITE_P(Pools, ManifestFields, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Utf8" : "Utf16"; });

// An attribute is found by its resource id whatever its name says; by its name only when
// the resource map gives it no id, as aapt finds them. Defaults stand otherwise.
TEST(Manifest, FindsAttributesByIdThenName) {
  // A manifest holding only package and the one version attribute under test, built with a UTF-16
  // pool.
  auto withVersion = [](testing::XmlAttr version) {
    XmlBuilder b;
    b.start("manifest", {xmlPlain("package", "p"), std::move(version)}).end();
    return parseManifest(b.build(false));
  };
  // An id of 0 gives the attribute no resource-map id, so only its name can match. Here the
  // namespace differs as well, so the expected code is 0.
  testing::XmlAttr otherNamespace = xmlInt("versionCode", 0, 9);
  otherNamespace.ns = "http://example.com/other";
  const struct {
    const char* what;
    testing::XmlAttr attr;
    std::int64_t code;
  } cases[] = {
      {"the id under another name", xmlInt("vc", attr::kVersionCode, 9), 9},
      {"the name without an id", xmlInt("versionCode", 0, 9), 9},
      {"the name with another attribute's id", xmlInt("versionCode", 0x0101ffff, 9), 0},
      {"the name in another namespace", otherNamespace, 0},
      {"a number written as text", xmlString("versionCode", attr::kVersionCode, "0x10"), 16},
  };
  for (const auto& c : cases) {
    auto m = withVersion(c.attr);
    ASSERT_TRUE(m) << c.what << ": " << m.error().text();
    EXPECT_EQ(m->versionCode, c.code) << c.what;
  }

  // With nothing written, minSdkVersion falls back to "1", the other optional fields stay empty,
  // and isSplitRequired is false.
  XmlBuilder bare;
  bare.start("manifest", {xmlPlain("package", "p")}).start("application").end().end();
  auto m = parseManifest(bare.build(true));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->minSdkVersion, "1");
  EXPECT_EQ(m->targetSdkVersion, std::nullopt);
  EXPECT_EQ(m->versionName, std::nullopt);
  EXPECT_FALSE(m->isSplitRequired);
  EXPECT_EQ(m->label, std::nullopt);
}

XmlBuilder smallManifest() {
  XmlBuilder b;
  b.start("manifest",
          {xmlPlain("package", "org.example.small"), xmlInt("versionCode", attr::kVersionCode, 1)});
  b.start("application", {xmlString("label", attr::kLabel, "Small")});
  b.start("activity", {xmlString("name", attr::kName, ".Main")});
  filter(b, {"MAIN"}, {"LAUNCHER"});
  b.end().end().end();
  return b;
}

// Every prefix of a document, its header claiming just that length, is read without a
// fault: whatever it yields comes from the bytes that are there.
TEST(Manifest, CutDocumentsReadNoFurther) {
  // Lengths start at 8 because the first 8 bytes are the document header. Bytes 4 to 7 hold the
  // document's size and are rewritten to n, so each prefix gets past the size check and is read to
  // its end.
  for (bool utf8 : {false, true}) {
    std::string doc = smallManifest().build(utf8);
    auto whole = parseManifest(doc);
    ASSERT_TRUE(whole) << whole.error().text();
    for (std::size_t n = 8; n < doc.size(); ++n) {
      std::string cut = doc.substr(0, n);
      cut.replace(4, 4, XmlBuilder::u32(static_cast<std::uint32_t>(n)));
      auto m = parseManifest(cut);
      // A prefix may fail to parse; one that parses must still agree on the package.
      if (m) EXPECT_EQ(m->package, whole->package) << n;
    }
  }
}

// The offset of the first chunk of a type inside the document.
std::size_t chunkOffset(const std::string& doc, std::uint16_t type, int nth = 0) {
  // Walks the chunks after the 8-byte document header, reading a little-endian 16-bit type at +0
  // and a 32-bit size at +4. The nth match of the type is returned, counted from 0.
  for (std::size_t at = 8; at + 8 <= doc.size();) {
    auto t = static_cast<std::uint16_t>(std::uint8_t(doc[at]) | std::uint8_t(doc[at + 1]) << 8);
    if (t == type && nth-- == 0) return at;
    at += std::uint8_t(doc[at + 4]) | std::uint8_t(doc[at + 5]) << 8 |
          std::uint8_t(doc[at + 6]) << 16 | std::uint32_t(std::uint8_t(doc[at + 7])) << 24;
  }
  // On no match the failure is recorded and 0 is returned, an offset that is the document header,
  // not a chunk.
  ADD_FAILURE() << "no chunk of type " << type;
  return 0;
}

// Takes the document by value, so each case gets its own copy with the bytes overwritten at that
// offset.
std::string patched(std::string doc, std::size_t at, const std::string& bytes) {
  doc.replace(at, bytes.size(), bytes);
  return doc;
}

// Damaged documents are errors, each caught where its bounds are checked.
TEST(Manifest, RefusesDamagedDocuments) {
  using B = XmlBuilder;
  std::string doc = smallManifest().build(false);
  // Type 0x0001 is the string pool and 0x0102 an element start; the first element start is the
  // root manifest.
  std::size_t pool = chunkOffset(doc, 0x0001);
  std::size_t element = chunkOffset(doc, 0x0102);
  std::string deep;
  {
    XmlBuilder b;
    b.start("manifest", {xmlPlain("package", "p")});
    // The root plus kMaxDepth nested x elements is one level more than the cap allows.
    for (std::size_t i = 0; i < xml::kMaxDepth; ++i) b.start("x");
    for (std::size_t i = 0; i < xml::kMaxDepth; ++i) b.end();
    deep = b.end().build(false);
  }
  // The root element's name: its entry in the pool's offset table. The label's value:
  // its UTF-16 length prefix, and a length that runs just past the pool's end (but not
  // the document's).
  auto u32At = [&](std::size_t at) {
    return std::uint32_t(std::uint8_t(doc[at])) | std::uint32_t(std::uint8_t(doc[at + 1])) << 8 |
           std::uint32_t(std::uint8_t(doc[at + 2])) << 16 |
           std::uint32_t(std::uint8_t(doc[at + 3])) << 24;
  };
  // element+20 holds the root name's string index, after the 16-byte chunk header and the
  // namespace index. The pool's offset table starts after its 28-byte header, at 4 bytes per
  // string.
  std::size_t offsetEntry = pool + 28 + 4 * u32At(element + 16 + 4);
  std::size_t application = chunkOffset(doc, 0x0102, 1);
  // The second element start is application. Its attributes begin 20 bytes after the chunk header,
  // and +8 within the first one, the label, is its raw-value string index.
  std::size_t label = u32At(application + 16 + 20 + 8);
  // Pool start plus the strings' start (pool+20) plus that string's offset lands on its UTF-16
  // length prefix.
  std::size_t lengthPrefix = pool + u32At(pool + 20) + u32At(pool + 28 + 4 * label);
  // Bytes from the prefix to the pool's end, counted in 16-bit units. Because the prefix itself
  // takes 2 bytes, that length ends 2 bytes past the pool.
  auto pastPool = static_cast<std::uint16_t>((pool + u32At(pool + 4) - lengthPrefix) / 2);
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"not compiled XML", "<manifest package=\"p\"/>"},
      {"document larger than the bytes",
       patched(doc, 4, B::u32(static_cast<std::uint32_t>(doc.size() + 4)))},
      {"element chunk past the document", patched(doc, element + 4, B::u32(0x7ffffff0))},
      {"chunk size not a multiple of 4", patched(doc, element + 4, B::u32(0x3d))},
      {"more attributes than the chunk holds", patched(doc, element + 16 + 12, B::u16(200))},
      {"attributes shorter than an attribute", patched(doc, element + 16 + 10, B::u16(12))},
      {"string count past the pool", patched(doc, pool + 8, B::u32(0x10000000))},
      {"string offset past the pool", patched(doc, offsetEntry, B::u32(0x00fffff0))},
      {"string length past the pool", patched(doc, lengthPrefix, B::u16(pastPool))},
      {"element before the string pool", smallManifest().poolLast().build(false)},
      {"an end without a start", patched(doc, element, B::u16(0x0103))},
      {"nesting past the cap", deep},
  };
  // Each damaged case must be refused as an error, not parsed partly.
  for (const auto& c : cases) {
    EXPECT_FALSE(parseManifest(c.bytes)) << c.what;
  }
  // One level less than the cap still reads.
  XmlBuilder b;
  b.start("manifest", {xmlPlain("package", "p")});
  for (std::size_t i = 1; i < xml::kMaxDepth; ++i) b.start("x");
  for (std::size_t i = 1; i < xml::kMaxDepth; ++i) b.end();
  // The root plus kMaxDepth-1 nested elements makes kMaxDepth levels, which is accepted.
  EXPECT_TRUE(parseManifest(b.end().build(false)));
}

// Text from a UTF-8 pool reaches JSON and the page: what is not UTF-8 becomes U+FFFD.
TEST(StringPool, HandsOutValidUtf8) {
  // As the cases show, every byte of an invalid sequence becomes its own U+FFFD. The 2-byte
  // overlong form gives two, the 3-byte surrogate three, and the 4-byte value past U+10FFFF four.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9 \xf0\x9f\x8e\xac", "caf\xc3\xa9 \xf0\x9f\x8e\xac"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                                  // overlong '/'
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},                  // a surrogate
      {"ab\xe2\x82", "ab\xef\xbf\xbd\xef\xbf\xbd"},                              // cut short
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // past U+10FFFF
  };
  // Valid input, including multi-byte characters, is expected to pass through unchanged.
  for (const auto& c : cases) EXPECT_EQ(validUtf8(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kestrova::apk
