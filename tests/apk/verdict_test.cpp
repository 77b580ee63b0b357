// The verdict before an install: which facts of an app and a TV stop the install, which
// are only told, and what the change is called.

#include "apk/verdict.hpp"

#include <gtest/gtest.h>

namespace kestrova::apk {
namespace {

AppDetails tvApp() {
  AppDetails app;
  app.size = 40ull << 20;
  app.manifest.package = "com.example.tv";
  app.manifest.versionCode = 13;
  app.manifest.minSdkVersion = "22";
  app.versionName = "1.3";
  app.manifest.launchableActivities.push_back({".Tv", false, true, false, {}, {}});
  return app;
}

DeviceProfile stick() {
  DeviceProfile tv;
  tv.sdk = 25;
  tv.abis = {"armeabi-v7a", "armeabi"};
  tv.freeBytes = 4ull << 30;
  tv.installedKnown = true;
  return tv;
}

struct Case {
  const char* name;
  void (*change)(AppDetails&, DeviceProfile&);
  std::optional<Blocker> blocker;
  std::vector<Note> notes;
  std::string changeText;
};

const Case kCases[] = {
    {"new app", [](AppDetails&, DeviceProfile&) {}, std::nullopt, {}, "New app"},
    {"update",
     [](AppDetails&, DeviceProfile& tv) {
       tv.installed = InstalledVersion{12, "1.2"};
     },
     std::nullopt,
     {},
     "Update from 1.2 to 1.3"},
    {"same version",
     [](AppDetails&, DeviceProfile& tv) {
       tv.installed = InstalledVersion{13, "1.3"};
     },
     std::nullopt,
     {Note::sameVersion},
     "Version 1.3 again"},
    {"newer installed",
     [](AppDetails&, DeviceProfile& tv) {
       tv.installed = InstalledVersion{14, "1.4"};
     },
     Blocker::newerInstalled,
     {},
     "Downgrade from 1.4 to 1.3"},
    {"the TV did not say whether it has the app",
     [](AppDetails&, DeviceProfile& tv) { tv.installedKnown = false; },
     std::nullopt,
     {},
     ""},
    {"needs a newer Android",
     [](AppDetails& app, DeviceProfile&) { app.manifest.minSdkVersion = "26"; },
     Blocker::olderSdk,
     {},
     "New app"},
    {"needs exactly the TV's Android",
     [](AppDetails& app, DeviceProfile&) { app.manifest.minSdkVersion = "25"; },
     std::nullopt,
     {},
     "New app"},
    {"a preview build",
     [](AppDetails& app, DeviceProfile&) { app.manifest.minSdkVersion = "Q"; },
     Blocker::olderSdk,
     {},
     "New app"},
    {"SDK unknown: not judged",
     [](AppDetails& app, DeviceProfile& tv) {
       app.manifest.minSdkVersion = "30";
       tv.sdk = 0;
     },
     std::nullopt,
     {},
     "New app"},
    {"64-bit code on a 32-bit TV",
     [](AppDetails& app, DeviceProfile&) { app.nativeAbis = {"arm64-v8a"}; },
     Blocker::noMatchingAbi,
     {},
     "New app"},
    {"one of its ABIs runs",
     [](AppDetails& app, DeviceProfile&) {
       app.nativeAbis = {"arm64-v8a", "armeabi-v7a"};
     },
     std::nullopt,
     {},
     "New app"},
    {"ABIs unknown: not judged",
     [](AppDetails& app, DeviceProfile& tv) {
       app.nativeAbis = {"x86"};
       tv.abis.clear();
     },
     std::nullopt,
     {},
     "New app"},
    {"larger than the free space",
     [](AppDetails& app, DeviceProfile& tv) { tv.freeBytes = app.size - 1; },
     Blocker::tooLarge,
     {},
     "New app"},
    {"fits, with little left",
     [](AppDetails& app, DeviceProfile& tv) { tv.freeBytes = app.size + (100ull << 20); },
     std::nullopt,
     {Note::littleSpaceLeft},
     "New app"},
    {"exactly the free space",
     [](AppDetails& app, DeviceProfile& tv) { tv.freeBytes = app.size; },
     std::nullopt,
     {Note::littleSpaceLeft},
     "New app"},
    {"free space unknown: not judged",
     [](AppDetails& app, DeviceProfile& tv) {
       app.size = 10ull << 30;
       tv.freeBytes.reset();
     },
     std::nullopt,
     {},
     "New app"},
    {"a split on its own",
     [](AppDetails& app, DeviceProfile&) { app.manifest.split = "config.xxhdpi"; },
     Blocker::splitAlone,
     {},
     "New app"},
    {"a base that needs its splits",
     [](AppDetails& app, DeviceProfile&) { app.manifest.isSplitRequired = true; },
     Blocker::needsSplits,
     {},
     "New app"},
    {"a base that names required split types",
     [](AppDetails& app, DeviceProfile&) { app.manifest.requiredSplitTypes = {"language"}; },
     Blocker::needsSplits,
     {},
     "New app"},
    {"a bundle's base with the splits chosen for it",
     [](AppDetails& app, DeviceProfile&) {
       app.manifest.isSplitRequired = true;
       app.splitsChosen = true;
     },
     std::nullopt,
     {},
     "New app"},
    {"a bundle with parts for other processors only",
     [](AppDetails& app, DeviceProfile&) {
       app.splitsChosen = true;
       app.abiSplitsUnmatched = {"x86"};
     },
     Blocker::noSplitForAbi,
     {},
     "New app"},
    {"a bundle's parts, the TV's ABIs unknown: not judged",
     [](AppDetails& app, DeviceProfile& tv) {
       app.splitsChosen = true;
       app.abiSplitsUnmatched = {"x86"};
       tv.abis.clear();
     },
     std::nullopt,
     {},
     "New app"},
    {"a phone app",
     [](AppDetails& app, DeviceProfile&) {
       app.manifest.launchableActivities = {{".Main", false, false, true, {}, {}}};
     },
     std::nullopt,
     {Note::notForTv},
     "New app"},
    {"nothing to open",
     [](AppDetails& app, DeviceProfile&) { app.manifest.launchableActivities.clear(); },
     std::nullopt,
     {Note::noLauncher},
     "New app"},
    {"needs a touchscreen",
     [](AppDetails& app, DeviceProfile&) {
       app.manifest.requiredFeatures = {"android.hardware.touchscreen"};
     },
     std::nullopt,
     {Note::needsTouchscreen},
     "New app"},
    {"the first blocker is the one told",
     [](AppDetails& app, DeviceProfile& tv) {
       app.manifest.minSdkVersion = "28";
       tv.freeBytes = 1;
     },
     Blocker::olderSdk,
     {},
     "New app"},
};

TEST(Verdict, JudgesEachFactOfTheAppAgainstTheTv) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AppDetails app = tvApp();
    DeviceProfile tv = stick();
    c.change(app, tv);
    Verdict v = judge(app, tv);
    EXPECT_EQ(v.blocker, c.blocker);
    EXPECT_EQ(v.blocked(), !v.blockedText.empty());
    EXPECT_EQ(v.notes, c.notes);
    EXPECT_EQ(v.noteTexts.size(), v.notes.size());
    EXPECT_EQ(v.change, c.changeText);
  }
}

// The words say what is wrong in the person's terms and what to do.
TEST(Verdict, BlockedWordsNameTheFactsAndTheWayOut) {
  AppDetails app = tvApp();
  DeviceProfile tv = stick();
  app.manifest.minSdkVersion = "28";
  EXPECT_EQ(judge(app, tv).blockedText,
            "This app needs Android 9 or newer; this Fire TV runs Android 7.1. Look for an older "
            "version of the app, one made for Android 7.1.");

  app = tvApp();
  app.nativeAbis = {"arm64-v8a"};
  EXPECT_EQ(judge(app, tv).blockedText,
            "This app is built only for 64-bit ARM (arm64-v8a), and this Fire TV runs 32-bit ARM "
            "(armeabi-v7a, armeabi). Look for the version of the app built for armeabi-v7a.");

  app.nativeAbis = {"x86", "x86_64"};
  tv.abis = {"arm64-v8a", "armeabi-v7a"};
  EXPECT_EQ(judge(app, tv).blockedText,
            "This app is built only for 32-bit Intel and 64-bit Intel (x86, x86_64), and this Fire "
            "TV runs 64-bit ARM and 32-bit ARM (arm64-v8a, armeabi-v7a). Look for the version of "
            "the app built for arm64-v8a.");

  app = tvApp();
  app.abiSplitsUnmatched = {"x86", "x86_64"};
  tv.abis = {"armeabi-v7a", "armeabi"};
  EXPECT_EQ(judge(app, tv).blockedText,
            "This bundle has the app’s native code only for 32-bit Intel and 64-bit Intel (x86, "
            "x86_64), and this Fire TV runs 32-bit ARM (armeabi-v7a, armeabi). Look for a bundle "
            "or APK of the app that includes armeabi-v7a.");

  app = tvApp();
  tv.freeBytes = 25ull << 20;
  EXPECT_EQ(judge(app, tv).blockedText,
            "The app takes 40 MB and this Fire TV has 25 MB free. Make room on the TV (Settings > "
            "Applications > Manage Installed Applications, uninstall what you no longer use), "
            "then try again.");
}

TEST(Verdict, SizesReadAsPeopleReadThem) {
  EXPECT_EQ(sizeText(0), "0 KB");
  EXPECT_EQ(sizeText(3899), "4 KB");
  EXPECT_EQ(sizeText(1536 * 1024), "1.5 MB");
  EXPECT_EQ(sizeText(40ull << 20), "40 MB");
  EXPECT_EQ(sizeText(3ull << 30), "3.0 GB");
}

}  // namespace
}  // namespace kestrova::apk
