/*
 * Renders an endpoint as "a.b.c.d:port" text, also for streams.
 */
#include "support/endpoint.hpp"

#include <ostream>

namespace kestrova::support {

std::string formatIPv4(const IPv4Address& ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

std::string IPv4Endpoint::text() const { return formatIPv4(address) + ":" + std::to_string(port); }

std::ostream& operator<<(std::ostream& out, const IPv4Endpoint& endpoint) {
  return out << endpoint.text();
}

}  // namespace kestrova::support
