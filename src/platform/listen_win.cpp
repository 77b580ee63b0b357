// winsock2 before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <string>

#include "platform/dial.hpp"
#include "platform/listen.hpp"
#include "platform/win32.hpp"

namespace kestrova::platform {

void ListenSocket::close() {
  if (handle_ != kNone) ::closesocket(static_cast<SOCKET>(handle_));
  handle_ = kNone;
}

unsigned short ListenSocket::port() const {
  sockaddr_in local{};
  int len = sizeof local;
  if (handle_ == kNone ||
      ::getsockname(static_cast<SOCKET>(handle_), reinterpret_cast<sockaddr*>(&local), &len) != 0)
    return 0;
  return ntohs(local.sin_port);
}

support::Result<ListenSocket> listenTCP4(const support::IPv4Endpoint& address) {
  sockaddr_in ep{};
  ep.sin_family = AF_INET;
  std::memcpy(&ep.sin_addr, address.address.data(), 4);
  ep.sin_port = htons(address.port);

  if (int rc = win::startWinsock(); rc != 0)
    return support::fail("wsastartup: " + win::errorText(static_cast<DWORD>(rc)));
  // Overlapped, as the I/O context that adopts it expects. No address sharing option: on
  // Windows it would let another program share the port.
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return support::fail("socket: " + win::errorText(::WSAGetLastError()));
  ListenSocket sock(static_cast<long long>(s));
  if (::bind(s, reinterpret_cast<const sockaddr*>(&ep), sizeof ep) != 0)
    return support::fail("bind: " + win::errorText(::WSAGetLastError()));
  if (::listen(s, SOMAXCONN) != 0)
    return support::fail("listen: " + win::errorText(::WSAGetLastError()));
  return sock;
}

}  // namespace kestrova::platform
