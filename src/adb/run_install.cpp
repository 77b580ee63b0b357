#include "adb/run_install.hpp"

namespace kestrova::adb {

void runInstall(service::app& bridge, Engine& engine, const support::Context& ctx,
                const Target& target, const std::string& apkPath) {
  InstallReport report{
      [&bridge](service::Step step, std::string_view message) { bridge.update(step, message); },
      [&bridge](std::uint64_t done, std::uint64_t total) { bridge.setProgress(done, total); }};
  bridge.finish(engine.install(ctx, target, ApkSource{apkPath}, report));
}

}  // namespace kestrova::adb
