#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "service/app.hpp"
#include "service/http.hpp"
#include "support/context.hpp"
#include "support/error.hpp"

namespace kestrova::sources {

// The install that follows a finished download: given the slot, the root context, the
// target address, the workspace and the APK inside it, it publishes the stages, finishes
// the operation and removes the workspace. The route binding passes adb::runInstall.
using installOperation =
    std::function<void(service::app&, const support::Context&, const std::string& target,
                       const std::string& workspaceDir, const std::string& apkPath)>;

// Checks a device address given as host and port texts and returns "host:port". The
// route binding passes network::validateTarget.
using targetValidator =
    std::function<support::Result<std::string>(std::string_view host, std::string_view port)>;

// The relay-code install endpoint (POST /api/install/code): checks the request, takes the
// operation slot, prepares a workspace with an empty "relay.apk", answers 202 and then
// downloads the APK from the relay and installs it in a background operation.
void installCode(service::app& bridge, service::Request& request, service::Reply& reply,
                 const installOperation& install, const targetValidator& validateTarget);

}  // namespace kestrova::sources
