#include "service/endpoints.hpp"

#include "adb/install.hpp"
#include "adb/shell.hpp"
#include "network/address.hpp"
#include "network/scan.hpp"
#include "sources/relay_install.hpp"
#include "sources/upload.hpp"

namespace kestrova::service {

Endpoints bridgeEndpoints(app& bridge) {
  Endpoints e;
  e.installUpload = [&bridge](Request& request, Reply& reply) {
    sources::installUpload(bridge, request, reply, adb::runInstall, network::validateTarget);
  };
  e.installCode = [&bridge](Request& request, Reply& reply) {
    sources::installCode(bridge, request, reply, adb::runInstall, network::validateTarget);
  };
  e.runShell = [&bridge](Request& request, Reply& reply) { adb::runShell(bridge, request, reply); };
  e.scanADB = [&bridge](Request& request, Reply& reply) {
    network::scanADB(bridge, request, reply);
  };
  return e;
}

}  // namespace kestrova::service
