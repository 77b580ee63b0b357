#pragma once

#include <string>

#include "service/app.hpp"
#include "support/context.hpp"

namespace kestrova::adb {

// The operation body of both installs: runs the connect-and-install sequence with the
// real adb, publishes each stage with update, ends with finish (freeing the slot), and
// then removes the workspace directory. Callers hold the slot, have checked adbPath and
// validated the target address.
void runInstall(service::app& bridge, const support::Context& ctx, const std::string& target,
                const std::string& workspaceDir, const std::string& apkPath);

}  // namespace kestrova::adb
