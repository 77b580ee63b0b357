#pragma once

#include <string_view>

#include "support/endpoint.hpp"
#include "support/error.hpp"

namespace kestrova::platform {

// A listening TCP socket (IPv4, or IPv6 loopback) that no I/O context has taken yet. The server's
// own context adopts it: on Windows a socket opened through an Asio io_context stays bound to that
// context's completion port for good, so the socket is opened bare here. Closed when the
// object goes, unless released.
class ListenSocket {
 public:
  ListenSocket() = default;
  ListenSocket(ListenSocket&& other) noexcept;
  ListenSocket& operator=(ListenSocket&& other) noexcept;
  ListenSocket(const ListenSocket&) = delete;
  ListenSocket& operator=(const ListenSocket&) = delete;
  ~ListenSocket() { close(); }

  bool isOpen() const { return handle_ != kNone; }
  void close();
  // The port it listens on; 0 when that cannot be read.
  unsigned short port() const;
  // The system's socket (an int or a SOCKET); -1 when none is held.
  long long native() const { return handle_; }
  // Hands the socket to the caller, who closes it from then on.
  long long release();

  static constexpr long long kNone = -1;

 private:
  friend support::Result<ListenSocket> listenTCP4(const support::IPv4Endpoint& address);
  friend support::Result<ListenSocket> listenIPv6Loopback(unsigned short port);
  explicit ListenSocket(long long handle) : handle_(handle) {}
  long long handle_ = kNone;
};

// Opens a socket listening on address (port 0 picks a free one), with no sharing of the
// address with another listener: a second listener on the same port fails with "bind:
// address already in use" (the system's text on Windows).
support::Result<ListenSocket> listenTCP4(const support::IPv4Endpoint& address);

// The same on [::1]:port, for IPv6 only (IPV6_V6ONLY): no IPv4 connection ever reaches it.
support::Result<ListenSocket> listenIPv6Loopback(unsigned short port);

}  // namespace kestrova::platform
