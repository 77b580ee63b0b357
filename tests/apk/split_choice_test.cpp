// What a split name says a split is for, and the languages a TV takes: the forms the
// bundle test's APKs do not show.

#include "apk/split_choice.hpp"

#include <gtest/gtest.h>

namespace kestrova::apk {

// Google Test finds this printer by argument-dependent lookup, so it has to sit in SplitConfig's
// own namespace, outside the anonymous one; a failed comparison then prints the kind, module, ABI,
// density and the locale as language/script/region.
void PrintTo(const SplitConfig& c, std::ostream* out) {
  *out << splitKindName(c.kind) << " module=" << c.module << " abi=" << c.abi
       << " density=" << c.density << " locale=" << c.locale.language << "/" << c.locale.script
       << "/" << c.locale.region;
}

namespace {

// Each case pairs a split name (none for the base APK) with the config readSplitName must give:
// underscores in an ABI become hyphens ("arm64_v8a" gives "arm64-v8a"), "tvdpi" gives 213, the old
// code "iw" reads as "he", and a prefix before ".config." names the module.
TEST(SplitChoice, ReadsWhatEachSplitNameIsFor) {
  struct Case {
    std::optional<std::string> name;
    SplitConfig want;
  };
  // ABI, density and locale default to empty or zero, so each case spells out only what its kind
  // uses.
  auto config = [](SplitKind kind, std::string module, std::string abi = "", int density = 0,
                   Locale locale = {}) {
    return SplitConfig{kind, std::move(module), std::move(abi), density, std::move(locale)};
  };
  const Case cases[] = {
      {std::nullopt, config(SplitKind::base, "base")},
      {"config.arm64_v8a", config(SplitKind::abi, "base", "arm64-v8a")},
      {"config.armeabi", config(SplitKind::abi, "base", "armeabi")},
      {"config.x86_64", config(SplitKind::abi, "base", "x86_64")},
      {"config.tvdpi", config(SplitKind::density, "base", "", 213)},
      {"config.xxxhdpi", config(SplitKind::density, "base", "", 640)},
      {"config.fr", config(SplitKind::language, "base", "", 0, {"fr", "", ""})},
      {"config.pt_BR", config(SplitKind::language, "base", "", 0, {"pt", "", "BR"})},
      {"config.fr-rCA", config(SplitKind::language, "base", "", 0, {"fr", "", "CA"})},
      {"config.b+sr+Latn", config(SplitKind::language, "base", "", 0, {"sr", "Latn", ""})},
      {"config.b+es+419", config(SplitKind::language, "base", "", 0, {"es", "", "419"})},
      {"config.iw", config(SplitKind::language, "base", "", 0, {"he", "", ""})},
      {"extras.config.x86", config(SplitKind::abi, "extras", "x86")},
      {"extras", config(SplitKind::feature, "extras")},
      // Qualifiers we do not choose by: texture formats, device tiers, nothing at all.
      {"config.astc", config(SplitKind::otherConfig, "base")},
      {"config.tier_1", config(SplitKind::otherConfig, "base")},
      {"config.", config(SplitKind::otherConfig, "base")},
      {"config.fr_CA_x", config(SplitKind::otherConfig, "base")},
  };
  for (const auto& c : cases) {
    // Labels any failure with the split name, or "(none)" for the base.
    SCOPED_TRACE(c.name.value_or("(none)"));
    EXPECT_EQ(readSplitName(c.name), c.want);
  }
}

// Each module (the base and each feature present) gets its own ABI and density; the
// configuration splits of a feature the bundle lacks are left out, since the package
// manager refuses them without it.
TEST(SplitChoice, ChoosesForEachModuleItHolds) {
  const std::vector<std::string> names = {"config.xxhdpi",
                                          "config.hdpi",
                                          "extras",
                                          "extras.config.hdpi",
                                          "extras.config.x86",
                                          "extras.config.armeabi_v7a",
                                          "gone.config.hdpi",
                                          "gone.config.armeabi_v7a"};
  // The base is candidate 0, so candidate i is names[i - 1].
  std::vector<SplitCandidate> candidates = {{readSplitName(std::nullopt), {}, {}}};
  for (const auto& n : names) candidates.push_back({readSplitName(n), {}, {}});
  // The TV prefers armeabi-v7a, then armeabi, at 240 dpi: hdpi is taken over xxhdpi, extras takes
  // armeabi_v7a rather than x86, and the splits of "gone" are dropped because no "gone" feature
  // split is among the candidates.
  DeviceProfile tv;
  tv.abis = {"armeabi-v7a", "armeabi"};
  tv.density = 240;
  SplitChoice choice = chooseSplits(candidates, tv);
  std::vector<std::string> got;
  for (std::size_t i : choice.chosen) got.push_back(i == 0 ? "base" : names[i - 1]);
  // The expected list follows the candidates' order.
  EXPECT_EQ(got, (std::vector<std::string>{"base", "config.hdpi", "extras", "extras.config.hdpi",
                                           "extras.config.armeabi_v7a"}));
  // extras.config.armeabi_v7a matches the TV's first ABI, so no ABI is reported unmatched.
  EXPECT_TRUE(choice.unmatchedAbis.empty());
}

// Language splits match the TV's language, and its script and region where the split
// names them.
TEST(SplitChoice, TakesTheLanguagesTheTvSpeaks) {
  const std::vector<std::string> names = {"config.b+sr+Latn", "config.sr", "config.he",
                                          "config.pt_BR", "config.pt"};
  std::vector<SplitCandidate> candidates = {{readSplitName(std::nullopt), {}, {}}};
  for (const auto& n : names) candidates.push_back({readSplitName(n), {}, {}});
  struct Case {
    std::vector<std::string> locales;
    std::vector<std::string> want;
  };
  // sr-Latn-RS takes both the Latin-script split and plain sr, while sr-RS takes only plain sr;
  // iw-IL matches config.he; pt-PT takes config.pt but not pt_BR, whose region differs; the second
  // locale of a list still counts; en-US and a tag that will not parse take no language split.
  const Case cases[] = {
      {{"sr-Latn-RS"}, {"config.b+sr+Latn", "config.sr"}},
      {{"sr-RS"}, {"config.sr"}},
      {{"iw-IL"}, {"config.he"}},
      {{"pt_BR"}, {"config.pt_BR", "config.pt"}},
      {{"pt-PT"}, {"config.pt"}},
      {{"ja-JP", "pt-PT"}, {"config.pt"}},
      {{"en-US"}, {}},
      {{"not a tag"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locales.front());
    DeviceProfile tv;
    tv.locales = c.locales;
    SplitChoice choice = chooseSplits(candidates, tv);
    // Whatever the locales, the base comes first among the chosen.
    ASSERT_FALSE(choice.chosen.empty());
    EXPECT_EQ(choice.chosen.front(), 0u);
    std::vector<std::string> got;
    // Skips the base and maps each remaining index back to its name.
    for (std::size_t i = 1; i < choice.chosen.size(); ++i)
      got.push_back(names[choice.chosen[i] - 1]);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace kestrova::apk
