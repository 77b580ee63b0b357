#pragma once

#include "network/address.hpp"
#include "network/scan.hpp"
#include "service/app.hpp"
#include "service/front.hpp"

namespace kestrova::adb {
class Engine;
}

namespace kestrova::service {

// What the device endpoints use of the outside world, bound once at start: the engine
// that drives the TV (none when no engine serves: the endpoints answer 503), the address
// rule, and the scan's interface list and dialer. Tests bind fakes.
struct DeviceSeams {
  adb::Engine* engine = nullptr;
  network::TargetValidator validateTarget = network::validateTarget;
  network::ScanSeams scan;
};

// Binds the device endpoints of the adb, network and sources rooms to the bridge.
Endpoints bridgeEndpoints(app& bridge, DeviceSeams seams);

}  // namespace kestrova::service
