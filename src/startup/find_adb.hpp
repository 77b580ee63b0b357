#pragma once
// placeholder until discovery lands
#include <string>

#include "support/error.hpp"
namespace kestrova::startup {
support::Result<std::string> findADB();
}
