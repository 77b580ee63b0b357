#pragma once

// What a TV says of itself, as far as installing an app on it needs: the Android it runs,
// the processors its system runs code for, its screen and language, its free space, and the
// version of one app it may already have. Plain data; the ADB room reads it from the TV.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::apk {

struct InstalledVersion {
  std::int64_t versionCode = 0;
  std::string versionName;
};

struct DeviceProfile {
  int sdk = 0;                                // API level (ro.build.version.sdk); 0 when unknown
  std::string release;                        // Android version (ro.build.version.release), "7.1.2"
  std::optional<std::string> fireOs;          // "6.2.9.5" where the TV reports one
  std::string model;                          // ro.product.model, "AFTMM"
  std::string modelName;                      // a name people know it by, else the model
  std::string deviceName;                     // the name its owner gave it, if any
  std::vector<std::string> abis;              // the ABIs its system runs, best first
  std::optional<int> density;                 // dots per inch of its screen
  std::vector<std::string> locales;           // its language, as BCP 47 tags ("en-US")
  std::optional<std::uint64_t> freeBytes;     // free space for apps
  std::optional<InstalledVersion> installed;  // of the app asked about
  bool installedKnown = false;                // whether the TV told if it has the app at all
};

}  // namespace kestrova::apk
