/*
 * POSIX bodies of ListenSocket's close and port, and of the two listen functions. Each listen
 * function wraps the new descriptor in a ListenSocket at once, so that any failure return after
 * that closes it through the destructor. It then sets options, binds and listens.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/dial.hpp"
#include "platform/listen.hpp"
#include "platform/system_error.hpp"

namespace kestrova::platform {

void ListenSocket::close() {
  // Any error from close is ignored, and the object is left empty either way.
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
  handle_ = kNone;
}

unsigned short ListenSocket::port() const {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (handle_ == kNone ||
      ::getsockname(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(&local), &len) != 0)
    return 0;
  // The port is read in whichever family getsockname reports, so it returns the chosen port after
  // a bind to port 0.
  if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(local).sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in&>(local).sin_port);
}

support::Result<ListenSocket> listenTCP4(const support::IPv4Endpoint& address) {
  sockaddr_in ep{};
  ep.sin_family = AF_INET;
  std::memcpy(&ep.sin_addr, address.address.data(), 4);
  ep.sin_port = htons(address.port);

  // socket returns -1 on failure, which equals kNone, so isOpen is false. SOCK_CLOEXEC keeps the
  // descriptor out of programs this process executes.
  ListenSocket sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!sock.isOpen()) return support::fail("socket: " + errnoText(errno));
  int fd = static_cast<int>(sock.handle_);
  // On POSIX this only lets the port be bound again while old connections linger in
  // TIME_WAIT; a second listener on the same port is still refused.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ep), sizeof ep) != 0)
    return support::fail("bind: " + errnoText(errno));
  if (::listen(fd, SOMAXCONN) != 0) return support::fail("listen: " + errnoText(errno));
  return sock;
}

support::Result<ListenSocket> listenIPv6Loopback(unsigned short port) {
  sockaddr_in6 ep{};
  ep.sin6_family = AF_INET6;
  ep.sin6_addr = in6addr_loopback;
  ep.sin6_port = htons(port);

  ListenSocket sock(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!sock.isOpen()) return support::fail("socket: " + errnoText(errno));
  int fd = static_cast<int>(sock.handle_);
  int on = 1;
  // This option has to be set before bind, so a failure here ends the call rather than binding a
  // socket that might also take IPv4.
  if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
    return support::fail("setsockopt IPV6_V6ONLY: " + errnoText(errno));
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // A failing bind returns here, and sock's destructor closes the descriptor.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ep), sizeof ep) != 0)
    return support::fail("bind: " + errnoText(errno));
  if (::listen(fd, SOMAXCONN) != 0) return support::fail("listen: " + errnoText(errno));
  return sock;
}

}  // namespace kestrova::platform
