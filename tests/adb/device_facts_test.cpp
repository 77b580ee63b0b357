// Reading a TV's facts from what its shell printed, as Fire OS 5 (toolbox) and Fire OS 6
// and later (toybox) print them, and the package manager's word on one app.

#include "adb/device_facts.hpp"

#include <gtest/gtest.h>

namespace kestrova::adb {
namespace {

TEST(DeviceFacts, ReadsEveryFactUnderItsMarker) {
  // Fire OS 6 on a Fire TV Stick 4K: toybox's df counts 1K blocks.
  const std::string out =
      "@sdk\n25\n@release\n7.1.2\n@fireos\n6.2.9.5\n@versionname\nFire OS 6.2.9.5 (NS6295/4629)\n"
      "@model\nAFTMM\n@abilist\narmeabi-v7a,armeabi\n@abi\narmeabi-v7a\n@abi2\narmeabi\n"
      "@density\n320\n@locale\nen-US\n@productlocale\nen-US\n@name\nLiving Room\n"
      "@df\nFilesystem     1K-blocks    Used Available Use% Mounted on\n"
      "/dev/block/dm-0  5490332 1954964   3535368  36% /data\n@end\n";
  auto d = parseDeviceFacts(out);
  EXPECT_EQ(d.sdk, 25);
  EXPECT_EQ(d.release, "7.1.2");
  EXPECT_EQ(d.fireOs, "6.2.9.5");
  EXPECT_EQ(d.model, "AFTMM");
  EXPECT_EQ(d.modelName, "Fire TV Stick 4K");
  EXPECT_EQ(d.deviceName, "Living Room");
  EXPECT_EQ(d.abis, (std::vector<std::string>{"armeabi-v7a", "armeabi"}));
  EXPECT_EQ(d.density, 320);
  EXPECT_EQ(d.locales, (std::vector<std::string>{"en-US"}));
  EXPECT_EQ(d.freeBytes, 3535368ull * 1024);
}

TEST(DeviceFacts, OldSystemsAndMissingFactsStayUnknownOrFallBack) {
  // Fire OS 5: no abilist (abi and abi2 instead), no fireos property but a version name,
  // toolbox's df with sizes in words; a TV with no name.
  const std::string out =
      "@sdk\n22\n@release\n5.1.1\n@fireos\n\n@versionname\nFire OS 5.2.7.3 (537176520)\n"
      "@model\nAFTXYZ\n@abilist\n\n@abi\narmeabi-v7a\n@abi2\narmeabi\n@density\n\n@locale\n\n"
      "@productlocale\nde-DE\n@name\nnull\n"
      "@df\nFilesystem               Size     Used     Free   Blksize\n"
      "/data                    4.9G     1.2G     3.5G   4096\n@end\n";
  auto d = parseDeviceFacts(out);
  EXPECT_EQ(d.sdk, 22);
  EXPECT_EQ(d.fireOs, "5.2.7.3");
  EXPECT_EQ(d.modelName, "AFTXYZ") << "an unknown model goes by its code";
  EXPECT_EQ(d.deviceName, "");
  EXPECT_EQ(d.abis, (std::vector<std::string>{"armeabi-v7a", "armeabi"}));
  EXPECT_EQ(d.density, std::nullopt);
  EXPECT_EQ(d.locales, (std::vector<std::string>{"de-DE"}));
  EXPECT_EQ(d.freeBytes, static_cast<std::uint64_t>(3.5 * 1024 * 1024 * 1024));

  // A shell that printed nothing useful: every fact unknown, nothing made up.
  auto none = parseDeviceFacts("/system/bin/sh: getprop: not found\n");
  EXPECT_EQ(none.sdk, 0);
  EXPECT_TRUE(none.abis.empty());
  EXPECT_EQ(none.freeBytes, std::nullopt);
  EXPECT_FALSE(none.fireOs);
  // A fact's empty value never takes the next marker's line for its own.
  auto empty = parseDeviceFacts("@sdk\n@release\n7.1.2\n@df\n@end\n");
  EXPECT_EQ(empty.sdk, 0);
  EXPECT_EQ(empty.release, "7.1.2");
}

const std::string kDumpsysHeader =
    "Activity Resolver Table:\n  Non-Data Actions:\n      android.intent.action.MAIN:\n"
    "        5b0a0e2 com.example.tv/.Main filter 9c3c173\n\nKey Set Manager:\n"
    "  [com.example.tv]\n      Signing KeySets: 57\n\n";

TEST(DeviceFacts, ReadsTheInstalledVersionOfThePackageOnly) {
  const std::string listed = kDumpsysHeader +
                             "Packages:\n  Package [com.example.tv] (f3b2c1):\n    userId=10071\n"
                             "    versionCode=12 minSdk=21 targetSdk=28\n    versionName=1.2\n"
                             "    splits=[base]\n\nHidden system packages:\n"
                             "  Package [com.example.tv] (2c1):\n    versionCode=1 minSdk=21\n"
                             "    versionName=0.9\n";
  auto v = parseInstalledVersion(listed);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->versionCode, 12);
  EXPECT_EQ(v->versionName, "1.2");
  EXPECT_TRUE(knowsInstalledVersion(listed));

  // Not installed: Nougat's dexopt section says so.
  const std::string missing = "\nDexopt state:\n  Unable to find package: com.example.tv\n";
  EXPECT_FALSE(parseInstalledVersion(missing));
  EXPECT_TRUE(knowsInstalledVersion(missing));
  // Output that says neither (cut short, an error) leaves it unknown.
  EXPECT_FALSE(knowsInstalledVersion(kDumpsysHeader));
  EXPECT_FALSE(knowsInstalledVersion("Error: could not access the Package Manager.\n"));
}

TEST(DeviceFacts, OnlyPackageNamesGoIntoCommands) {
  for (const char* good : {"com.example.tv", "a.b", "org.x_y.App2"}) {
    EXPECT_TRUE(isPackageName(good)) << good;
  }
  for (const char* bad : {"", "tv", "com..tv", ".com.tv", "com.tv.", "com.1tv", "com.tv;reboot",
                          "com.tv $(id)", "com.tv\nreboot", "com.t-v"}) {
    EXPECT_FALSE(isPackageName(bad)) << bad;
  }
  EXPECT_EQ(launchCommand("com.example.tv", true),
            "monkey -p com.example.tv -c android.intent.category.LEANBACK_LAUNCHER 1");
  EXPECT_EQ(launchCommand("com.example.tv", false),
            "monkey -p com.example.tv -c android.intent.category.LAUNCHER 1");
  EXPECT_TRUE(
      launched("  bash arg: -p\nEvents injected: 1\n## Network stats: elapsed time=26ms\n"));
  EXPECT_FALSE(launched("** No activities found to run, monkey aborted.\n"));
}

}  // namespace
}  // namespace kestrova::adb
