#pragma once

#include <string>

#include "service/app.hpp"
#include "support/context.hpp"

namespace kestrova::adb {

// The operation body of both installs: runs the connect-and-install sequence with the
// real adb, publishes each stage with update and ends with finish (freeing the slot).
// Callers hold the slot, have checked adbPath and validated the target address; the
// workspace holding apkPath belongs to the operation that calls this and goes with it.
void runInstall(service::app& bridge, const support::Context& ctx, const std::string& target,
                const std::string& apkPath);

}  // namespace kestrova::adb
