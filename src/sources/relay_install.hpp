#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "service/app.hpp"
#include "service/http.hpp"
#include "sources/install_common.hpp"
#include "sources/relay_pipeline.hpp"
#include "support/context.hpp"
#include "support/error.hpp"

namespace kestrova::sources {

// The relay-code install endpoint (POST /api/install/code): checks the request, takes the
// operation slot, prepares a workspace with an empty "relay.apk", answers 202 and then
// downloads the APK from the relay and installs it in a background operation. With
// `growing` (an engine that reads a file as it is written) both run at once; without it
// the download comes first and `install` takes the whole file.
void installCode(service::app& bridge, service::Request& request, service::Reply& reply,
                 const InstallOperation& install, const network::TargetValidator& validateTarget,
                 const GrowingInstall& growing = {});

}  // namespace kestrova::sources
