/*
 * Decides, before any transfer, whether an app can go onto a Fire TV and what the person should be
 * told. judge runs fixed checks in order, and its block helper keeps only the first blocker it
 * receives, so the order of the checks is their priority. Every note found is collected. A check
 * is skipped when the device profile lacks its fact: sdk not positive, no ABIs, no free space, or
 * unknown install state. Helpers turn API levels, ABIs, versions and byte counts into words, and
 * blockerName and noteName give each enum value a stable name.
 */
#include "apk/verdict.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace kestrova::apk {
namespace {

constexpr std::string_view kTouchscreen = "android.hardware.touchscreen";
constexpr std::string_view kManageApps = "Settings > Applications > Manage Installed Applications";

// The Android release people know an API level by.
std::string androidName(int api) {
  struct Row {
    int api;
    const char* name;
  };
  static constexpr Row rows[] = {{19, "4.4"}, {21, "5.0"}, {22, "5.1"}, {23, "6"},  {24, "7.0"},
                                 {25, "7.1"}, {26, "8.0"}, {27, "8.1"}, {28, "9"},  {29, "10"},
                                 {30, "11"},  {31, "12"},  {32, "12L"}, {33, "13"}, {34, "14"},
                                 {35, "15"},  {36, "16"}};
  // Only an exact match names a release: 21 gives "Android 5.0", while a level absent from the
  // table, such as 20 or 37, gives "API level 20" or "API level 37".
  for (const auto& r : rows) {
    if (r.api == api) return std::string("Android ") + r.name;
  }
  return "API level " + std::to_string(api);
}

// Accepts only text that is wholly a decimal int: "21" gives 21, while "21 ", "S", "" or a value
// beyond int's range give nothing.
std::optional<int> number(std::string_view text) {
  int value = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (err != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string versionOf(const AppDetails& app) {
  // A non-empty version name wins; otherwise the code is used, so no name and code 42 give "build
  // 42".
  if (app.versionName && !app.versionName->empty()) return *app.versionName;
  return "build " + std::to_string(app.manifest.versionCode);
}

std::string installedVersionOf(const InstalledVersion& v) {
  if (!v.versionName.empty()) return v.versionName;
  return "build " + std::to_string(v.versionCode);
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  // Joins with ", " and adds nothing at the ends; an empty list gives "".
  for (const auto& w : words) out += (out.empty() ? "" : ", ") + w;
  return out;
}

// The processors an ABI list names, as people know them, with the list itself after them:
// "64-bit ARM (arm64-v8a)".
std::string abiWords(const std::vector<std::string>& abis) {
  std::vector<std::string> names;
  for (const auto& abi : abis) {
    std::string name = abi == "arm64-v8a"                         ? "64-bit ARM"
                       : abi == "armeabi-v7a" || abi == "armeabi" ? "32-bit ARM"
                       : abi == "x86_64"                          ? "64-bit Intel"
                       : abi == "x86"                             ? "32-bit Intel"
                                                                  : abi;
    // Names are deduplicated while the list in brackets keeps every ABI, so {"armeabi-v7a",
    // "armeabi"} gives "32-bit ARM (armeabi-v7a, armeabi)".
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The first name gets no separator, the last gets " and " and the others get ", ", so three
    // names read "A, B and C".
    out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  }
  return out + " (" + joined(abis) + ")";
}

// True when at least one of abis appears in device.abis. An empty abis list gives false, which is
// why the caller tests for emptiness first.
bool runsAny(const DeviceProfile& device, const std::vector<std::string>& abis) {
  return std::any_of(abis.begin(), abis.end(), [&](const std::string& abi) {
    return std::find(device.abis.begin(), device.abis.end(), abi) != device.abis.end();
  });
}

}  // namespace

std::string_view blockerName(Blocker blocker) {
  switch (blocker) {
    case Blocker::olderSdk:
      return "older_sdk";
    case Blocker::noMatchingAbi:
      return "no_matching_abi";
    case Blocker::tooLarge:
      return "too_large";
    case Blocker::newerInstalled:
      return "newer_installed";
    case Blocker::splitAlone:
      return "split_alone";
    case Blocker::needsSplits:
      return "needs_splits";
    case Blocker::noSplitForAbi:
      return "no_split_for_abi";
  }
  // Reached only for a value outside the enumerators the switch lists.
  return "";
}

std::string_view noteName(Note note) {
  switch (note) {
    case Note::notForTv:
      return "not_for_tv";
    case Note::noLauncher:
      return "no_launcher";
    case Note::sameVersion:
      return "same_version";
    case Note::needsTouchscreen:
      return "needs_touchscreen";
    case Note::littleSpaceLeft:
      return "little_space_left";
  }
  return "";
}

std::string sizeText(std::uint64_t bytes) {
  char buf[32];
  double mb = double(bytes) / (1024.0 * 1024.0);
  // Under 1 MiB the size rounds up to whole KiB, so 1500 bytes give "2 KB" and 0 gives "0 KB".
  // From 1 MiB, mb picks the unit: 5 MiB gives "5.0 MB", 20 MiB gives "20 MB" and 1536 MiB gives
  // "1.5 GB".
  if (bytes < 1024 * 1024) {
    std::snprintf(buf, sizeof buf, "%llu KB",
                  static_cast<unsigned long long>((bytes + 1023) / 1024));
  } else if (mb >= 1024.0) {
    std::snprintf(buf, sizeof buf, "%.1f GB", mb / 1024.0);
  } else if (mb >= 10.0) {
    std::snprintf(buf, sizeof buf, "%.0f MB", mb);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f MB", mb);
  }
  return buf;
}

Verdict judge(const AppDetails& app, const DeviceProfile& device) {
  Verdict v;
  const Manifest& m = app.manifest;
  // block keeps the first blocker and its text and ignores later calls, so the order of the checks
  // below decides which one is reported. note appends to notes and noteTexts together, keeping the
  // two vectors index-aligned.
  auto block = [&](Blocker b, std::string text) {
    if (v.blocker) return;
    v.blocker = b;
    v.blockedText = std::move(text);
  };
  auto note = [&](Note n, std::string text) {
    v.notes.push_back(n);
    v.noteTexts.push_back(std::move(text));
  };

  // A piece of a split app, or a base that needs its pieces, cannot go on its own.
  if (m.split) {
    block(Blocker::splitAlone,
          "This file is only one piece (" + *m.split +
              ") of an app that comes in several. Install the whole bundle it came in (an .apks, "
              ".xapk or .apkm file) instead.");
  }
  // The base of a bundle goes with the splits chosen for it.
  if ((m.isSplitRequired || !m.requiredSplitTypes.empty()) && !app.splitsChosen) {
    // Both the split check and this one can apply to the same file; when both do, splitAlone,
    // called first, is the blocker kept.
    block(Blocker::needsSplits,
          "This file is only the base of an app that comes in several pieces. Install the whole "
          "bundle it came in (an .apks, .xapk or .apkm file) instead.");
  }

  // A minSdkVersion that is not a plain number is taken as a preview codename and blocked. A
  // numeric one is compared with the device's level and named through androidName in the advice.
  if (device.sdk > 0) {
    auto needed = number(m.minSdkVersion);
    if (!needed) {
      block(Blocker::olderSdk, "This app is built for a preview of Android (" + m.minSdkVersion +
                                   "), which no Fire TV runs. Look for a released version of "
                                   "the app.");
    } else if (*needed > device.sdk) {
      block(Blocker::olderSdk, "This app needs " + androidName(*needed) +
                                   " or newer; this Fire TV runs " + androidName(device.sdk) +
                                   ". Look for an older version of the app, one made for " +
                                   androidName(device.sdk) + ".");
    }
  }

  // An app without native code runs on any processor, and an empty device list means the TV did
  // not say, so either case skips the check. The advice names the device's first ABI.
  if (!app.nativeAbis.empty() && !device.abis.empty() && !runsAny(device, app.nativeAbis)) {
    block(Blocker::noMatchingAbi, "This app is built only for " + abiWords(app.nativeAbis) +
                                      ", and this Fire TV runs " + abiWords(device.abis) +
                                      ". Look for the version of the app built for " +
                                      device.abis.front() + ".");
  }
  // This check does not compare abiSplitsUnmatched with device.abis. Any non-empty list blocks
  // once the device has reported its ABIs, and the list is used only for the wording.
  if (!app.abiSplitsUnmatched.empty() && !device.abis.empty()) {
    block(Blocker::noSplitForAbi,
          "This bundle has the app’s native code only for " + abiWords(app.abiSplitsUnmatched) +
              ", and this Fire TV runs " + abiWords(device.abis) +
              ". Look for a bundle or APK of the app that includes " + device.abis.front() + ".");
  }

  // Blocks only when the size exceeds known free space. An app exactly as large as the free space
  // passes here, and the littleSpaceLeft note below then reports "0 KB" left.
  if (device.freeBytes && app.size > *device.freeBytes) {
    block(Blocker::tooLarge, "The app takes " + sizeText(app.size) + " and this Fire TV has " +
                                 sizeText(*device.freeBytes) + " free. Make room on the TV (" +
                                 std::string(kManageApps) +
                                 ", uninstall what you no longer use), then try again.");
  }

  std::string version = versionOf(app);
  // The installed version code decides the outcome. A higher code blocks as a downgrade but still
  // fills change, an equal one adds a reinstall note, and a lower one is an update. With nothing
  // installed, change says "New app" only when installedKnown is set, and stays empty otherwise.
  if (device.installed) {
    std::string before = installedVersionOf(*device.installed);
    if (device.installed->versionCode > m.versionCode) {
      block(Blocker::newerInstalled, "A newer version (" + before +
                                         ") is already on this Fire TV; this file has " + version +
                                         ". To go back to it, uninstall the app on the TV first (" +
                                         std::string(kManageApps) + "), then install this one.");
      v.change = "Downgrade from " + before + " to " + version;
    } else if (device.installed->versionCode == m.versionCode) {
      v.change = "Version " + version + " again";
      note(Note::sameVersion,
           "This version (" + version + ") is already installed; it is installed again.");
    } else {
      v.change = "Update from " + before + " to " + version;
    }
  } else if (device.installedKnown) {
    v.change = "New app";
  }

  // A leanback entry wins: with one, no launcher note is added. A plain launcher alone adds
  // notForTv, and neither kind adds noLauncher.
  bool leanback = std::any_of(m.launchableActivities.begin(), m.launchableActivities.end(),
                              [](const LaunchableActivity& a) { return a.leanback; });
  bool launcher = std::any_of(m.launchableActivities.begin(), m.launchableActivities.end(),
                              [](const LaunchableActivity& a) { return a.launcher; });
  if (!leanback && launcher) {
    note(Note::notForTv,
         "Not made for TV: the Fire TV home screen will not show it. Open it from here "
         "once it is installed, or find it in " +
             std::string(kManageApps) + ".");
  } else if (!leanback && !launcher) {
    note(Note::noLauncher,
         "This app has nothing to open on the TV (no launcher): it works in the "
         "background or through other apps. It is listed in " +
             std::string(kManageApps) + ".");
  }
  // Only the exact feature name counts, not any other touchscreen feature string.
  if (std::find(m.requiredFeatures.begin(), m.requiredFeatures.end(), kTouchscreen) !=
      m.requiredFeatures.end()) {
    note(Note::needsTouchscreen,
         "The app asks for a touchscreen, which a Fire TV does not have: "
         "parts of it may not work with the remote.");
  }
  // The size check before the subtraction keeps free minus size from wrapping. With 2048 MiB free
  // and a 1843 MiB app, about 205 MiB are left, which is below kLittleSpaceLeft (500 MiB), so the
  // note reads "205 MB".
  if (device.freeBytes && app.size <= *device.freeBytes &&
      *device.freeBytes - app.size < kLittleSpaceLeft) {
    note(Note::littleSpaceLeft, "Little room is left on the TV after this install (about " +
                                    sizeText(*device.freeBytes - app.size) + " free).");
  }
  return v;
}

}  // namespace kestrova::apk
