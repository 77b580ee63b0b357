// clang-format off
// windows.h (through win32.hpp) and winsock2.h must come before the headers that need them.
#include <winsock2.h>
#include <ws2tcpip.h>
#include "platform/win32.hpp"
#include <iphlpapi.h>
// clang-format on

#include <vector>

#include "platform/interfaces.hpp"

namespace kestrova::platform {

support::Result<std::vector<NetInterface>> listInterfaces() {
  constexpr ULONG flags =
      GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 5 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc == ERROR_NO_DATA) return std::vector<NetInterface>{};
  if (rc != ERROR_SUCCESS) return support::fail("getadaptersaddresses: " + win::errorText(rc));

  // The system's adapter order is kept: it is the order the user's networks rank in
  // (the scan covers the first two private /24 networks it meets), and it may differ
  // from the order of the interface indexes.
  std::vector<NetInterface> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    NetInterface iface;
    iface.name = win::narrow(a->FriendlyName != nullptr ? a->FriendlyName : L"");
    iface.up = a->OperStatus == IfOperStatusUp;
    iface.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa == nullptr) continue;
      InterfaceAddress addr;
      int maxPrefix = 0;
      if (sa->sa_family == AF_INET) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(
            &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
        addr.bytes.assign(p, p + 4);
        maxPrefix = 32;
      } else if (sa->sa_family == AF_INET6) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(
            &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
        addr.bytes.assign(p, p + 16);
        maxPrefix = 128;
      } else {
        continue;
      }
      if (u->OnLinkPrefixLength <= maxPrefix) addr.prefixLength = u->OnLinkPrefixLength;
      iface.addresses.push_back(std::move(addr));
    }
    out.push_back(std::move(iface));
  }
  return out;
}

}  // namespace kestrova::platform
