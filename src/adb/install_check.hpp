#pragma once

// The check before an install: what the TV says of itself, whether it can take the app,
// and the words for an install it cannot take. The TV is asked through whichever engine
// drives it; nothing of the app has been sent when the check ends.

#include <memory>
#include <optional>
#include <string_view>

#include "adb/engine.hpp"
#include "apk/device.hpp"
#include "apk/inspect.hpp"
#include "apk/verdict.hpp"
#include "service/app.hpp"
#include "support/context.hpp"

namespace kestrova::adb {

inline constexpr std::string_view kChecking = "Checking that the TV can take this app…";

// Reads the TV's facts and, when package is a package name, the version of it the TV has.
// Fails only when the TV's shell could not be asked at all.
support::Result<apk::DeviceProfile> readDevice(const support::Context& ctx, DeviceShell& tv,
                                               std::string_view package);

// The outcome of an install the verdict blocks: its words, and the blocker's name as the
// detail.
service::Outcome blockedOutcome(const apk::Verdict& verdict);

// The check for an install whose app was read before it started (app), or could not be
// (null): reads the TV, puts its facts and the verdict in the status record, and stops a
// blocked install. A TV that does not answer the questions is installed on as before:
// the bridge never refuses an install on what it does not know.
CheckFn checkApp(service::app& bridge, std::shared_ptr<const apk::AppDetails> app);

}  // namespace kestrova::adb
