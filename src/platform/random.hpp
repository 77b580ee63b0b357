#pragma once

#include <string>

#include "support/error.hpp"

namespace kestrova::platform {

// 32 bytes from the system's cryptographic random source as 64 lower-case hex digits.
support::Result<std::string> randomToken();

}  // namespace kestrova::platform
