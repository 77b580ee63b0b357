#pragma once

#include "adb/engine.hpp"
#include "network/address.hpp"
#include "service/app.hpp"
#include "service/http.hpp"

namespace kestrova::adb {

// POST /api/adb/shell: runs one reviewed shell command on the Fire TV inside the request,
// through engine (null when no engine serves: 503), with the address rule given.
void runShell(service::app& bridge, service::Request& request, service::Reply& reply,
              Engine* engine, const network::TargetValidator& validateTarget);

}  // namespace kestrova::adb
