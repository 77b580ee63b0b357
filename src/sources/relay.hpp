#pragma once
// placeholder until the relay client lands
#include <memory>
#include <string_view>

#include "support/error.hpp"
namespace kestrova::sources {
class relayClient {};
support::Result<std::shared_ptr<const relayClient>> newRelayClient(std::string_view origin);
}  // namespace kestrova::sources
