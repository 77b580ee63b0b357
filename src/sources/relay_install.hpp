#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "service/app.hpp"
#include "service/http.hpp"
#include "sources/install_common.hpp"
#include "support/context.hpp"
#include "support/error.hpp"

namespace kestrova::sources {

// The relay-code install endpoint (POST /api/install/code): checks the request, takes the
// operation slot, prepares a workspace with an empty "relay.apk", answers 202 and then
// downloads the APK from the relay and installs it in a background operation.
void installCode(service::app& bridge, service::Request& request, service::Reply& reply,
                 const InstallOperation& install, const network::TargetValidator& validateTarget);

}  // namespace kestrova::sources
