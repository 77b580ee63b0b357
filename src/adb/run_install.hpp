#pragma once

#include <string>

#include "adb/engine.hpp"
#include "service/app.hpp"
#include "support/context.hpp"

namespace kestrova::adb {

// The operation body of both installs: installs apkPath on target through engine, with
// every stage and the transfer's figures in the status record, and ends with finish
// (freeing the slot). Callers hold the slot and have validated the target; the workspace
// holding apkPath belongs to the operation that calls this and goes with it.
void runInstall(service::app& bridge, Engine& engine, const support::Context& ctx,
                const Target& target, const std::string& apkPath);

}  // namespace kestrova::adb
