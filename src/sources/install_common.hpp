#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "service/app.hpp"
#include "support/context.hpp"
#include "support/error.hpp"

namespace kestrova::sources {

// What both install endpoints answer when the slot is taken or adb was not found.
inline constexpr std::string_view kInstallBusy = "another install is already running";
inline constexpr std::string_view kADBNotFound =
    "ADB was not found. Install Android Platform Tools or set KESTROVA_ADB_PATH, then restart.";

// The background install of an accepted APK; owns the slot and the workspace from the
// moment it is called (runInstall in the bridge).
using InstallOperation =
    std::function<void(service::app&, const support::Context&, const std::string& target,
                       const std::string& workspaceDir, const std::string& apkPath)>;
// Turns a request's host and port into a target address, or gives the user-facing error.
using TargetValidator =
    std::function<support::Result<std::string>(std::string_view host, std::string_view port)>;

}  // namespace kestrova::sources
