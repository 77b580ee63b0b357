#pragma once

#include <string>

namespace kestrova::platform {

// Asks the system to open address in the default browser; failures are ignored.
void openBrowser(const std::string& address);

}  // namespace kestrova::platform
