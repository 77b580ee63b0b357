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

inline support::Error installBusy() {
  return support::Error(std::string(kInstallBusy), support::ErrorKind::busy);
}

}  // namespace kestrova::sources
