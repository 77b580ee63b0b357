#pragma once

#include <string>

namespace kestrova::platform {

// Asks the system to open address in the default browser; failures are ignored. Returns
// once the opener has started, without waiting for it or the browser.
void openBrowser(const std::string& address);

}  // namespace kestrova::platform
