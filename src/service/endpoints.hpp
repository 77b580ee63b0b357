#pragma once

#include "service/app.hpp"
#include "service/front.hpp"

namespace kestrova::service {

// Binds the device endpoints of the adb, network and sources rooms to the bridge.
Endpoints bridgeEndpoints(app& bridge);

}  // namespace kestrova::service
