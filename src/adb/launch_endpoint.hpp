#pragma once

#include "adb/engine.hpp"
#include "network/address.hpp"
#include "service/app.hpp"
#include "service/http.hpp"

namespace kestrova::adb {

// POST /api/adb/launch: starts the app the latest successful install put on the TV (its TV
// launcher, else its phone launcher), inside the request, through engine, with the address
// rule given. The same guard and address rules as the shell.
void launchApp(service::app& bridge, service::Request& request, service::Reply& reply,
               Engine* engine, const network::TargetValidator& validateTarget);

}  // namespace kestrova::adb
