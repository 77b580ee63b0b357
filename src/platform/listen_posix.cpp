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
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
  handle_ = kNone;
}

unsigned short ListenSocket::port() const {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (handle_ == kNone ||
      ::getsockname(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(&local), &len) != 0)
    return 0;
  return ntohs(local.sin_port);
}

support::Result<ListenSocket> listenTCP4(const support::IPv4Endpoint& address) {
  sockaddr_in ep{};
  ep.sin_family = AF_INET;
  std::memcpy(&ep.sin_addr, address.address.data(), 4);
  ep.sin_port = htons(address.port);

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

}  // namespace kestrova::platform
