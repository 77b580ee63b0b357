#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/peer_owner.hpp"
#include "service/http.hpp"
#include "support/context.hpp"
#include "support/endpoint.hpp"
#include "support/error.hpp"

namespace kestrova::service {

struct ServerSettings {
  // Time allowed to read a request's header, from its first byte (or the connection's start).
  std::chrono::milliseconds readHeaderTimeout{5000};
  // A kept-alive connection waiting this long for its next request is closed.
  std::chrono::milliseconds idleTimeout{60000};
  // A request body of which no byte comes for this long ends with an error of kind
  // stalled, and the connection is closed.
  std::chrono::milliseconds bodyStallTimeout{60000};
  // Largest request header as the setting; the server reads headerGrace bytes beyond it
  // before it refuses the request with 431.
  std::size_t maxHeaderBytes = 32768;
  std::size_t headerGrace = 4096;
  // A connection closed after a reply with unread body lingers this long so the client
  // can read the reply before the socket goes.
  std::chrono::milliseconds lingerTimeout{1000};
  // Connections served at once. One more gets 503 with a plain text and is closed. A
  // browser opens at most 6 to one host (and at most 256 in all), the page far fewer;
  // this only bounds what a runaway local program can hold open.
  std::size_t maxConnections = 256;
  // Whether the peer of an accepted connection (given our end's system socket) is the
  // user who runs the server; a connection that is not, or whose owner cannot be told,
  // gets 403 before its request is read. Empty: every peer is served.
  std::function<support::Result<bool>(long long socket)> peerIsOwner = platform::peerIsOurUser;
};

// The listening sockets the server serves on, opened without sharing their address with
// another listener: an IPv4 one, and beside it [::1] on the same port when asked.
class Listener {
 public:
  ~Listener();
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // address is "a.b.c.d:port"; port 0 picks a free one. With alsoIPv6Loopback the
  // listener also holds [::1] on the port it got, when it can: without IPv6, or with that
  // address taken, it listens on IPv4 alone and says nothing.
  static support::Result<Listener> open(const support::IPv4Endpoint& address,
                                        bool alsoIPv6Loopback = false);
  // Whether [::1] is held as well.
  bool hasIPv6Loopback() const;
  unsigned short port() const;

  struct Impl;

 private:
  friend class Server;
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// HTTP/1.1 server: each request's handler runs as plain blocking code on a thread of its
// own; request bodies are streamed to the handler; keep-alive, HEAD, "Expect:
// 100-continue" and the header limits and timeouts of ServerSettings apply.
class Server {
 public:
  Server(Handler handler, ServerSettings settings = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves on the listener until shutdown() or close(); then returns success. Any other
  // end of serving is an error.
  support::Status serve(Listener listener);

  // Stops accepting, closes idle connections and waits for connections with a request in
  // progress to finish it. Fails with the context's error when it ends first.
  support::Status shutdown(const support::Context& ctx);
  // Closes every connection at once.
  void close();

  // Waits until every handler thread has returned, then stops the I/O threads.
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestrova::service
