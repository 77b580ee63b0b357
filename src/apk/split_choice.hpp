#pragma once

// Which of a split app's APKs a TV takes, as bundletool picks them for a device: what
// each split is for is read from its manifest's split name (the name the package manager
// goes by), and the choice is a pure function of those descriptions and the TV's facts.
// Reading the bundle itself is bundle.hpp's job.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apk/device.hpp"

namespace kestrova::apk {

enum class SplitKind {
  base,         // no split name: the app itself, which every other split extends
  feature,      // a split that is no configuration split (a feature module)
  abi,          // config.<abi>: native code for one processor
  density,      // config.<density>: resources for one screen density
  language,     // config.<language>: resources for one language
  otherConfig,  // config.<something else> (texture formats, device tiers): never chosen
  standalone,   // a whole APK for one class of device (standalones/ in an .apks)
};

std::string_view splitKindName(SplitKind kind);  // "base", "abi", ...

// A language as BCP 47 parts: "sr-Latn-RS" is {"sr", "Latn", "RS"}.
struct Locale {
  std::string language;  // lower case; Java's old codes (iw, in, ji) become he, id, yi
  std::string script;    // title case, or empty
  std::string region;    // upper case (or three digits), or empty
  friend bool operator==(const Locale&, const Locale&) = default;
};

// A TV's locale as Android reports it ("en-US", "en_US", "sr-Latn-RS", "fr"); what follows
// the region (variants, extensions) is not needed for the choice and is left out.
std::optional<Locale> parseLocale(std::string_view tag);

// What a split is for, from its split name.
struct SplitConfig {
  SplitKind kind = SplitKind::base;
  // The module it belongs to: "base" for the base and its configuration splits
  // (config.xxhdpi); a feature's own name for the feature and its configuration splits
  // (extras and extras.config.xxhdpi).
  std::string module = "base";
  std::string abi;  // for abi: as Android names it ("arm64-v8a")
  int density = 0;  // for density: the bucket's dots per inch (xxhdpi: 480)
  Locale locale;    // for language
  friend bool operator==(const SplitConfig&, const SplitConfig&) = default;
};

// Reads a split name: none is the base; "config.<qualifier>" and "<module>.config.<qualifier>"
// are configuration splits, whose qualifier names an ABI (arm64_v8a), a density (xxhdpi) or
// a language ("fr", "pt_BR", "fr-rCA", "b+sr+Latn"); any other name is a feature split.
SplitConfig readSplitName(const std::optional<std::string>& splitName);

// The density bucket a standalone APK's file name ends in, as bundletool names them
// (standalone-arm64_v8a_xxhdpi.apk): a hint only, since the APK itself does not say.
std::optional<int> densityInFileName(std::string_view entryName);

// What the choice needs of one APK of a bundle.
struct SplitCandidate {
  SplitConfig config;
  std::vector<std::string> nativeAbis;  // lib/<abi>/ folders it holds (for standalones)
  std::optional<int> densityHint;       // for standalones: densityInFileName
};

// What is assumed of a TV that does not say. Fire TVs all run ARM, and 32-bit ARM code runs
// on every one of them, 64-bit ones included; so the first of these that the bundle has is
// taken. Most Fire TVs draw at xhdpi. English is the language most apps carry beyond their
// defaults.
inline constexpr std::string_view kAssumedAbis[] = {"armeabi-v7a", "armeabi", "arm64-v8a"};
inline constexpr int kAssumedDensity = 320;
inline constexpr std::string_view kAssumedLocale = "en";

struct SplitChoice {
  // Indices into the candidates: the base (or the standalone taken) first, then the
  // others in the bundle's order.
  std::vector<std::size_t> chosen;
  // Set when the TV named its ABIs and a module's ABI splits hold none of them (or, for a
  // standalone set, no standalone's native code runs there): the ABIs the bundle offers.
  std::vector<std::string> unmatchedAbis;
};

// Chooses for tv as bundletool does:
//   - the base, every feature split, and for the base and each feature present, of its
//     configuration splits:
//   - ABI: the first of the TV's ABIs (best first) that the module has a split for;
//   - density: the smallest bucket at or above the TV's density, else the largest below;
//   - language: every split whose language matches one of the TV's locales (and its
//     script and region, where the split names them); none when nothing matches, since
//     the base carries the app's default strings; a missing match is no error;
//   - other configuration splits: none. Configuration splits of a feature the bundle does
//     not hold are left out, since the package manager refuses them without it.
// A standalone set (only standalones among the candidates): the one standalone whose
// native code runs best on the TV (one without native code runs anywhere, after those
// that match), then by density as above among those whose file names tell it. When the
// TV did not name its ABIs and none fits the assumed ones, the first standalone is taken
// and the TV's package manager has the last word.
// Unknown facts take the assumptions above.
SplitChoice chooseSplits(const std::vector<SplitCandidate>& candidates, const DeviceProfile& tv);

}  // namespace kestrova::apk
