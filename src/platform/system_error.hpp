#pragma once

#include <string>

namespace kestrova::platform {

// The system's text for an error number, starting in lower case as tools print it
// after a colon ("open x: no such file or directory").
std::string errnoText(int err);

}  // namespace kestrova::platform
