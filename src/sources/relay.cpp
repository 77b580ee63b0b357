#include "sources/relay.hpp"
namespace kestrova::sources {
support::Result<std::shared_ptr<const relayClient>> newRelayClient(std::string_view origin) {
  if (!origin.starts_with("https://"))
    return support::fail("KESTROVA_RELAY_ORIGIN must be an HTTPS origin");
  return std::make_shared<const relayClient>();
}
}  // namespace kestrova::sources
