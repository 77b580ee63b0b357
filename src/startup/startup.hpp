#pragma once

#include <string>
#include <string_view>

#include "support/endpoint.hpp"

namespace kestrova::startup {

// The process: start sequence, serving, and the orderly stop. Returns the exit status.
int run();

// The variable's value without surrounding white space, or fallback when that is empty.
std::string envOr(const char* name, std::string_view fallback);

// Removes leftover "kestrova-bridge-*" workspaces from the temporary directory: only
// private folders of this user's (platform::removePrivateDir), never what another user
// or a link put there. Errors are ignored and the next start tries again.
void cleanupStaleTempDirs();

// True when whatever listens at address ("a.b.c.d:port") answers GET /health as this
// bridge does, within two seconds.
bool bridgeAnswersAt(const support::IPv4Endpoint& address);

}  // namespace kestrova::startup
