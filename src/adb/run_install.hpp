#pragma once

#include <memory>
#include <string>

#include "adb/engine.hpp"
#include "apk/inspect.hpp"
#include "service/app.hpp"
#include "support/context.hpp"

namespace kestrova::adb {

// Reads the details of the APK at path and puts them in the status record, or says there
// that they could not be read. Null in that case: the install goes on all the same.
std::shared_ptr<const apk::AppDetails> readApp(service::app& bridge, const std::string& path);

// Installs the finished file at apkPath on target: one APK, or the parts of a bundle that
// this TV takes. The status record follows every stage; the operation is not finished.
service::Outcome installFile(service::app& bridge, Engine& engine, const support::Context& ctx,
                             const Target& target, const std::string& apkPath);

// The operation body of both installs: reads the APK's details, installs apkPath on target
// through engine once the TV's facts allow it, with every stage and the transfer's figures
// in the status record, and ends with finish (freeing the slot), whose outcome it returns.
// Callers hold the slot and have validated the target; the workspace holding apkPath
// belongs to the operation that calls this.
service::Outcome runInstall(service::app& bridge, Engine& engine, const support::Context& ctx,
                            const Target& target, const std::string& apkPath);

}  // namespace kestrova::adb
