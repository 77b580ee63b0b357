#pragma once

#include "network/address.hpp"
#include "service/http.hpp"

namespace kestrova::network {

// GET /api/target?host=…&port=…: the device address rule, asked before anything is sent,
// so that the page never keeps a copy of it. 200 {"target":"a.b.c.d:port"}, or 400 with
// the rule's message and kind. Reads and changes nothing else.
void checkTarget(service::Request& request, service::Reply& reply,
                 const TargetValidator& validateTarget);

}  // namespace kestrova::network
