#pragma once

// What an APK's compiled AndroidManifest.xml says about the app: identity, version, the
// platform it needs, its label and icon (as text or as a resource to look up), split
// details, required features and the activities a home screen starts.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace kestrova::apk {

// Android's attribute resource ids (framework public.xml), by which attributes are found
// first; the name is the fallback for an attribute the resource map does not cover.
namespace attr {
inline constexpr std::uint32_t kLabel = 0x01010001;
inline constexpr std::uint32_t kIcon = 0x01010002;
inline constexpr std::uint32_t kName = 0x01010003;
inline constexpr std::uint32_t kEnabled = 0x0101000e;
inline constexpr std::uint32_t kExported = 0x01010010;
inline constexpr std::uint32_t kMinSdkVersion = 0x0101020c;
inline constexpr std::uint32_t kVersionCode = 0x0101021b;
inline constexpr std::uint32_t kVersionName = 0x0101021c;
inline constexpr std::uint32_t kTargetSdkVersion = 0x01010270;
inline constexpr std::uint32_t kGlEsVersion = 0x01010281;
inline constexpr std::uint32_t kRequired = 0x0101028e;
inline constexpr std::uint32_t kVersionCodeMajor = 0x01010576;
inline constexpr std::uint32_t kIsSplitRequired = 0x01010591;
inline constexpr std::uint32_t kRequiredSplitTypes = 0x0101064e;
}  // namespace attr

// The largest compiled manifest we read: Android's framework, one of the largest there
// is, has 217 KiB.
inline constexpr std::size_t kMaxManifestSize = 4u << 20;
// At most this many features and launchable activities are kept; the rest are dropped.
inline constexpr std::size_t kMaxListed = 256;

// An attribute that holds either text or a reference to a resource (@string/app_name).
struct TextOrReference {
  std::string text;             // when reference is 0
  std::uint32_t reference = 0;  // a resource id
  friend bool operator==(const TextOrReference&, const TextOrReference&) = default;
};

struct LaunchableActivity {
  // The full class name: a leading "." or a name without a dot is in the app's package.
  std::string name;
  bool alias = false;     // an <activity-alias>
  bool leanback = false;  // MAIN + LEANBACK_LAUNCHER: the Fire TV home shows it
  bool launcher = false;  // MAIN + LAUNCHER: a phone's launcher shows it
  std::optional<bool> enabled;
  std::optional<bool> exported;
  friend bool operator==(const LaunchableActivity&, const LaunchableActivity&) = default;
};

struct Manifest {
  std::string package;
  // versionCodeMajor in the high 32 bits, versionCode in the low ones (Android's long
  // version code).
  std::int64_t versionCode = 0;
  std::optional<TextOrReference> versionName;
  // A number as decimal text, or a pre-release codename ("Q") as written. Android takes
  // 1 when uses-sdk does not say.
  std::string minSdkVersion = "1";
  // Absent: Android takes the minimum.
  std::optional<std::string> targetSdkVersion;
  std::optional<TextOrReference> label;  // of <application>
  std::optional<TextOrReference> icon;   // of <application>
  std::optional<std::string> split;      // a split APK's name ("config.xxhdpi")
  bool isSplitRequired = false;
  std::vector<std::string> requiredSplitTypes;
  // Names of <uses-feature> that are not required="false".
  std::vector<std::string> requiredFeatures;
  // The highest OpenGL ES version a required <uses-feature> asks for (0x00020000 is 2.0).
  std::optional<std::uint32_t> glEsVersion;
  std::vector<LaunchableActivity> launchableActivities;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Reads a compiled AndroidManifest.xml. A document that is not one, or has no package
// name, is an error.
support::Result<Manifest> parseManifest(std::string_view document);

// The class name an activity's android:name stands for in package.
std::string resolveClassName(std::string_view package, std::string_view name);

}  // namespace kestrova::apk
