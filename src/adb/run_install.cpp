/*
 * Connects an APK file on disk to the engine's install and to the status record. readApp stores
 * the parsed details, or the problem reading them, in the bridge. installFile sends bundles to
 * installBundle and single APKs to engine.install with a report that forwards steps and transfer
 * progress to the bridge. runInstall ends the operation by passing the outcome to finish.
 */
#include "adb/run_install.hpp"

#include "adb/bundle_install.hpp"
#include "adb/install_check.hpp"

namespace kestrova::adb {

std::shared_ptr<const apk::AppDetails> readApp(service::app& bridge, const std::string& path) {
  auto details = apk::inspectFile(path);
  if (!details) {
    bridge.setAppProblem(apk::kDetailsUnreadable);
    return nullptr;
  }
  auto app = std::make_shared<const apk::AppDetails>(std::move(*details));
  bridge.setApp(app);
  return app;
}

service::Outcome installFile(service::app& bridge, Engine& engine, const support::Context& ctx,
                             const Target& target, const std::string& apkPath) {
  // Bundles return before readApp, so their details are not read here.
  if (isBundle(apkPath)) return installBundle(bridge, engine, ctx, target, apkPath);
  auto app = readApp(bridge, apkPath);
  // checkApp gets the details even when they are null, because an unreadable APK still goes to the
  // engine.
  InstallReport report{
      [&bridge](service::Step step, std::string_view message) { bridge.update(step, message); },
      [&bridge](std::uint64_t done, std::uint64_t total) { bridge.setProgress(done, total); },
      checkApp(bridge, std::move(app))};
  return engine.install(ctx, target, ApkSource{apkPath}, report);
}

service::Outcome runInstall(service::app& bridge, Engine& engine, const support::Context& ctx,
                            const Target& target, const std::string& apkPath) {
  auto outcome = installFile(bridge, engine, ctx, target, apkPath);
  bridge.finish(outcome);
  return outcome;
}

}  // namespace kestrova::adb
