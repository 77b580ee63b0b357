#include "service/endpoints.hpp"

#include "adb/engine.hpp"
#include "adb/install.hpp"
#include "adb/shell.hpp"
#include "network/address.hpp"
#include "network/scan.hpp"
#include "sources/relay_install.hpp"
#include "sources/upload.hpp"

namespace kestrova::service {

Endpoints bridgeEndpoints(app& bridge, adb::Engine* engine) {
  Endpoints e;
  sources::InstallOperation install = [](app& b, const support::Context& ctx,
                                        const std::string& target, const std::string& apkPath) {
    adb::runInstall(b, ctx, target, apkPath);
  };
  if (engine) {
    install = [engine](app& b, const support::Context& ctx, const std::string& target,
                       const std::string& apkPath) {
      adb::runInstall(b, *engine, ctx, target, apkPath);
    };
  }
  e.installUpload = [&bridge, install](Request& request, Reply& reply) {
    sources::installUpload(bridge, request, reply, install, network::validateTarget);
  };
  // Only the bridge's own client can send a file while the relay's download still writes
  // it; the adb tool takes whole files.
  sources::GrowingInstall growing;
  if (auto* builtIn = dynamic_cast<adb::BuiltInEngine*>(engine)) {
    growing = [builtIn](const support::Context& ctx, const std::string& target,
                        const std::string& apkPath, const support::Watermark& released,
                        const adb::InstallReport& report) {
      return builtIn->installGrowing(ctx, target, apkPath, released, report);
    };
  }
  e.installCode = [&bridge, install, growing](Request& request, Reply& reply) {
    sources::installCode(bridge, request, reply, install, network::validateTarget, growing);
  };
  e.runShell = [&bridge, engine](Request& request, Reply& reply) {
    if (engine) return adb::runShell(bridge, request, reply, *engine);
    adb::runShell(bridge, request, reply);
  };
  e.scanADB = [&bridge](Request& request, Reply& reply) {
    network::scanADB(bridge, request, reply);
  };
  return e;
}

}  // namespace kestrova::service
