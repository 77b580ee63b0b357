#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace kestrova::platform {

// One address of an interface: four bytes (IPv4) or sixteen (IPv6), and the length of
// its network prefix; no prefix when the system gave no mask or one that is not a run
// of leading ones.
struct InterfaceAddress {
  std::vector<std::uint8_t> bytes;
  std::optional<int> prefixLength;
};

struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<InterfaceAddress> addresses;
  // Set when this interface's addresses could not be read; the list above is then empty.
  std::optional<support::Error> addressError;
};

// The system's network interfaces in the order it lists them (Linux: by interface index;
// Windows: the order GetAdaptersAddresses gives, which follows the adapters' binding
// order, not their index), each with its IP addresses in the order the system gives them.
support::Result<std::vector<NetInterface>> listInterfaces();

}  // namespace kestrova::platform
