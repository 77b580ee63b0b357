// winsock2 before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <string>

#include "platform/dial.hpp"
#include "platform/listen.hpp"
#include "platform/win32.hpp"

namespace kestrova::platform {

// Any error from closesocket is ignored, and the handle is reset either way.
void ListenSocket::close() {
  if (handle_ != kNone) ::closesocket(static_cast<SOCKET>(handle_));
  handle_ = kNone;
}

unsigned short ListenSocket::port() const {
  sockaddr_storage local{};
  int len = sizeof local;
  if (handle_ == kNone ||
      ::getsockname(static_cast<SOCKET>(handle_), reinterpret_cast<sockaddr*>(&local), &len) != 0)
    return 0;
  // Read after a bind to port 0, this gives the port the system picked.
  if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(local).sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in&>(local).sin_port);
}

namespace {

// Overlapped, as the I/O context that adopts it expects, and bound with
// SO_EXCLUSIVEADDRUSE: without it a program of another user could bind the same address
// with SO_REUSEADDR and take the bridge's connections.
// The socket goes to out as soon as it exists, so the caller closes it on every path.
support::Status listenOn(int family, const sockaddr* ep, int len, bool v6only, SOCKET& out) {
  // Winsock is started on every call, before the first socket call that needs it.
  if (int rc = win::startWinsock(); rc != 0)
    return support::fail("wsastartup: " + win::errorText(static_cast<DWORD>(rc)));
  // WSA_FLAG_NO_HANDLE_INHERIT keeps the socket out of child processes.
  out = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (out == INVALID_SOCKET) return support::fail("socket: " + win::errorText(::WSAGetLastError()));
  BOOL on = TRUE;
  // SO_EXCLUSIVEADDRUSE only takes effect when it is set before bind.
  if (::setsockopt(out, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                   sizeof on) != 0)
    return support::fail("setsockopt SO_EXCLUSIVEADDRUSE: " + win::errorText(::WSAGetLastError()));
  // For IPv4 the short-circuit skips this call, so only the IPv6 path sets the option.
  if (v6only && ::setsockopt(out, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on),
                             sizeof on) != 0)
    return support::fail("setsockopt IPV6_V6ONLY: " + win::errorText(::WSAGetLastError()));
  if (::bind(out, ep, len) != 0)
    return support::fail("bind: " + win::errorText(::WSAGetLastError()));
  if (::listen(out, SOMAXCONN) != 0)
    return support::fail("listen: " + win::errorText(::WSAGetLastError()));
  return {};
}

}  // namespace

support::Result<ListenSocket> listenTCP4(const support::IPv4Endpoint& address) {
  sockaddr_in ep{};
  ep.sin_family = AF_INET;
  std::memcpy(&ep.sin_addr, address.address.data(), 4);
  ep.sin_port = htons(address.port);
  SOCKET s = INVALID_SOCKET;
  auto opened = listenOn(AF_INET, reinterpret_cast<const sockaddr*>(&ep), sizeof ep, false, s);
  // The handle is wrapped before opened is checked, so that a socket that was created but then
  // failed a later step is closed by sock's destructor when the error returns.
  ListenSocket sock(s == INVALID_SOCKET ? ListenSocket::kNone : static_cast<long long>(s));
  // Only the error is passed on; the half-set-up socket goes with sock.
  if (!opened) return std::unexpected(opened.error());
  return sock;
}

support::Result<ListenSocket> listenIPv6Loopback(unsigned short port) {
  sockaddr_in6 ep{};
  ep.sin6_family = AF_INET6;
  ep.sin6_addr = in6addr_loopback;
  ep.sin6_port = htons(port);
  SOCKET s = INVALID_SOCKET;
  auto opened = listenOn(AF_INET6, reinterpret_cast<const sockaddr*>(&ep), sizeof ep, true, s);
  // Same as in listenTCP4: wrapping first means a failed setup still closes the socket.
  ListenSocket sock(s == INVALID_SOCKET ? ListenSocket::kNone : static_cast<long long>(s));
  if (!opened) return std::unexpected(opened.error());
  return sock;
}

}  // namespace kestrova::platform
