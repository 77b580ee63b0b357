#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "network/address.hpp"
#include "service/app.hpp"
#include "support/context.hpp"
#include "support/error.hpp"

namespace kestrova::sources {

// The largest APK either install endpoint accepts: 500 MiB.
inline constexpr std::uint64_t kMaxAPKBytes = 524'288'000;

// What both install endpoints answer when the slot is taken or adb was not found.
inline constexpr std::string_view kInstallBusy = "another install is already running";
inline constexpr std::string_view kADBNotFound =
    "ADB was not found. Install Android Platform Tools or set KESTROVA_ADB_PATH, then restart.";

// The background install of an accepted APK (runInstall in the bridge); owns the slot from
// the moment it is called. The APK's workspace is not its to remove: the background
// operation that calls it owns the workspace and removes it when it ends.
using InstallOperation = std::function<void(service::app&, const support::Context&,
                                            const std::string& target, const std::string& apkPath)>;

}  // namespace kestrova::sources
