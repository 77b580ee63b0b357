#pragma once

#include "service/app.hpp"

namespace kestrova::adb {
class Engine;
}
#include "service/front.hpp"

namespace kestrova::service {

// Binds the device endpoints of the adb, network and sources rooms to the bridge. Device
// operations go through engine; without one, through the adb tool at the bridge's adbPath.
Endpoints bridgeEndpoints(app& bridge, adb::Engine* engine = nullptr);

}  // namespace kestrova::service
