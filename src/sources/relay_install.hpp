#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "adb/engine.hpp"
#include "network/address.hpp"
#include "service/app.hpp"
#include "service/http.hpp"
#include "sources/install_common.hpp"
#include "sources/relay_pipeline.hpp"
#include "support/context.hpp"
#include "support/error.hpp"

namespace kestrova::sources {

// The relay-code install endpoint (POST /api/install/code): checks the request, takes the
// operation slot, prepares a workspace with an empty "relay.apk", answers 202 and then
// downloads the APK from the relay and installs it through engine in a background
// operation. With an engine that sends a growing file both run at once; otherwise the
// download comes first. The engine is null when none serves (503).
void installCode(service::app& bridge, service::Request& request, service::Reply& reply,
                 adb::Engine* engine, const network::TargetValidator& validateTarget);

}  // namespace kestrova::sources
