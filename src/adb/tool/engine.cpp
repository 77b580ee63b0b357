#include "adb/tool/engine.hpp"

#include <cstdint>

#include "adb/messages.hpp"

namespace kestrova::adb::tool {

service::Outcome PlatformToolsEngine::install(const support::Context& ctx, const Target& target,
                                              const ApkSource& apk, const InstallReport& report) {
  // A file still being written is waited for: adb reads the file it is given once.
  if (apk.released) {
    if (auto whole = apk.released->waitFor(ctx, UINT64_MAX); !whole) {
      if (ctx.done()) {
        return service::Outcome::failure(text::kCancelled, support::ErrorKind::canceled);
      }
      return service::Outcome::failure(whole.error());
    }
  }
  commandADB runner(adbPath_);
  return connectAndInstall(ctx, runner, target, apk.path, report, installTimings_);
}

RunResult PlatformToolsEngine::shell(const support::Context& ctx, const Target& target,
                                     const std::string& command) {
  return runADBShell(ctx, adbPath_, target, command, shellTimings_);
}

}  // namespace kestrova::adb::tool
