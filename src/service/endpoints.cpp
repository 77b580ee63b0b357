/*
 * Builds the device endpoint table: each entry is a lambda that forwards the request and reply to
 * an adb, network or sources handler, together with the seams bound at start. The bridge is
 * captured by reference, so it must outlive the returned Endpoints, while each lambda holds its
 * own copy of seams.
 */
#include "service/endpoints.hpp"

#include "adb/engine.hpp"
#include "adb/launch_endpoint.hpp"
#include "adb/shell_endpoint.hpp"
#include "network/target_check.hpp"
#include "sources/kept_upload.hpp"
#include "sources/relay_install.hpp"
#include "sources/upload.hpp"

namespace kestrova::service {

Endpoints bridgeEndpoints(app& bridge, DeviceSeams seams) {
  Endpoints e;
  // The upload a failed install keeps for "Try again"; shared with the operations that keep
  // it, so it lives as long as the last of them.
  auto kept = std::make_shared<sources::KeptUpload>();
  e.installUpload = [&bridge, seams, kept](Request& request, Reply& reply) {
    sources::installUpload(bridge, request, reply, seams.engine, seams.validateTarget, kept);
  };
  e.retryUpload = [&bridge, seams, kept](Request& request, Reply& reply) {
    sources::retryUpload(bridge, request, reply, seams.engine, seams.validateTarget, kept);
  };
  // Code installs get no kept upload, so only uploaded files can be retried.
  e.installCode = [&bridge, seams](Request& request, Reply& reply) {
    sources::installCode(bridge, request, reply, seams.engine, seams.validateTarget);
  };
  e.runShell = [&bridge, seams](Request& request, Reply& reply) {
    adb::runShell(bridge, request, reply, seams.engine, seams.validateTarget);
  };
  e.launchApp = [&bridge, seams](Request& request, Reply& reply) {
    adb::launchApp(bridge, request, reply, seams.engine, seams.validateTarget);
  };
  // Scanning uses only the scan seams, never the engine or address rule.
  e.scanADB = [&bridge, seams](Request& request, Reply& reply) {
    network::scanADB(bridge, request, reply, seams.scan);
  };
  e.checkTarget = [seams](Request& request, Reply& reply) {
    network::checkTarget(request, reply, seams.validateTarget);
  };
  return e;
}

}  // namespace kestrova::service
