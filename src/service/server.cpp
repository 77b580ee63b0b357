#include "service/server.hpp"

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "platform/listen.hpp"
#include "platform/memory.hpp"
#include "service/connection.hpp"
#include "service/server_impl.hpp"

namespace kestrova::service {

std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// ---------------------------------------------------------------------------------------
// Listener

struct Listener::Impl {
  platform::ListenSocket socket;
  platform::ListenSocket socket6;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() = default;
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;

support::Result<Listener> Listener::open(const support::IPv4Endpoint& address,
                                         bool alsoIPv6Loopback) {
  auto socket = platform::listenTCP4(address);
  if (!socket) return support::fail(socket.error());
  auto impl = std::make_unique<Impl>();
  impl->socket = std::move(*socket);
  // A browser may try ::1 first for "localhost": holding it means no other program
  // answers there in the bridge's name.
  if (alsoIPv6Loopback) {
    if (auto socket6 = platform::listenIPv6Loopback(impl->socket.port())) {
      impl->socket6 = std::move(*socket6);
    }
  }
  return Listener(std::move(impl));
}

bool Listener::hasIPv6Loopback() const { return impl_ && impl_->socket6.isOpen(); }

unsigned short Listener::port() const { return impl_->socket.port(); }

// ---------------------------------------------------------------------------------------
// Server internals

void Server::Impl::remove(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(mu);
  if (std::exchange(c->counted, false)) --admitted;
  conns.erase(c);
  cv.notify_all();
  if (conns.empty() && handlerThreads == 0 && !shuttingDown && !trimPending) scheduleTrim();
}

void Server::Impl::uncount(Connection& c) {
  std::lock_guard lock(mu);
  if (std::exchange(c.counted, false)) --admitted;
}

// Once the last connection of a burst is gone, the heap keeps the pages the burst used.
// A second later (when the connections' last operations have let go of them) they go back
// to the system, unless new work has come in by then. At most once a second.
void Server::Impl::scheduleTrim() {
  trimPending = true;
  trimTimer.expires_after(std::chrono::seconds(1));
  trimTimer.async_wait([weak = weak_from_this()](error_code ec) {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mu);
      self->trimPending = false;
      if (ec || !self->conns.empty() || self->handlerThreads != 0 || self->shuttingDown) return;
    }
    platform::releaseFreeMemory();
  });
}

void Server::Impl::closeAcceptor() {
  {
    // Work posted once the I/O threads are gone would never run nor be freed, and it would
    // keep the server alive: close() or shutdown() after stop() has nothing left to close.
    std::lock_guard lock(mu);
    if (ioDone) return;
  }
  asio::post(acceptorStrand, [self = shared_from_this()] {
    for (auto& acceptor : self->acceptors) {
      error_code ignored;
      acceptor->close(ignored);
    }
  });
}

void Server::Impl::accept(tcp::acceptor& acceptor) {
  acceptor.async_accept(asio::make_strand(ioc), [self = shared_from_this(), &acceptor](
                                                    error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
      // Running out of descriptors or an aborted handshake passes; wait a little.
      if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
          ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
          ec.value() == ENFILE) {
        auto timer = std::make_shared<asio::steady_timer>(self->acceptorStrand);
        timer->expires_after(std::chrono::milliseconds(50));
        timer->async_wait([self, timer, &acceptor](error_code) { self->accept(acceptor); });
        return;
      }
      std::lock_guard lock(self->mu);
      self->serveError = support::Error("accept: " + lowerFirst(ec.message()));
      self->stopped = true;
      self->cv.notify_all();
      return;
    }
    std::shared_ptr<Connection> conn;
    {
      std::lock_guard lock(self->mu);
      if (self->shuttingDown) return;  // the socket closes as it goes out of scope
      conn = std::make_shared<Connection>(self, std::move(socket));
      self->conns.insert(conn);
      // Decided here, in the order connections come, so the first ones in are served.
      if (self->admitted < self->settings.maxConnections) {
        conn->counted = true;
        ++self->admitted;
      }
    }
    conn->start();
    self->accept(acceptor);
  });
}

// ---------------------------------------------------------------------------------------
// Server

Server::Server(Handler handler, ServerSettings settings) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->settings = settings;
  impl_->work.emplace(impl_->ioc.get_executor());
  for (int i = 0; i < 2; ++i) {
    impl_->ioThreads.emplace_back([impl = impl_] { impl->ioc.run(); });
  }
}

Server::~Server() { stop(); }

support::Status Server::serve(Listener listener) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->shuttingDown)
      return support::fail("the server is shutting down", support::ErrorKind::canceled);
    if (!listener.impl_ || !listener.impl_->socket.isOpen())
      return support::fail("listen: socket not open");
    for (auto* socket : {&listener.impl_->socket, &listener.impl_->socket6}) {
      if (!socket->isOpen()) continue;
      error_code ec;
      auto acceptor = std::make_unique<tcp::acceptor>(impl_->acceptorStrand);
      acceptor->assign(socket == &listener.impl_->socket ? tcp::v4() : tcp::v6(),
                       static_cast<tcp::acceptor::native_handle_type>(socket->native()), ec);
      if (ec) {
        impl_->acceptors.clear();
        return support::fail("listen: " + lowerFirst(ec.message()));
      }
      // The acceptor closes it from now on.
      socket->release();
      impl_->acceptors.push_back(std::move(acceptor));
    }
  }
  asio::post(impl_->acceptorStrand, [impl = impl_] {
    for (auto& acceptor : impl->acceptors) impl->accept(*acceptor);
  });
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->stopped; });
  if (impl_->serveError) return std::unexpected(*impl_->serveError);
  return {};
}

std::vector<std::shared_ptr<Connection>> Server::Impl::stopAccepting() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mu);
    shuttingDown = true;
    trimTimer.cancel();
    stopped = true;
    cv.notify_all();
    open.assign(conns.begin(), conns.end());
  }
  closeAcceptor();
  return open;
}

support::Status Server::shutdown(const support::Context& ctx) {
  // The sweep below looks at the set again each time: a connection accepted just before
  // the acceptor closed is swept too.
  impl_->stopAccepting();
  std::vector<std::shared_ptr<Connection>> conns;
  for (;;) {
    {
      std::lock_guard lock(impl_->mu);
      if (impl_->conns.empty()) return {};
      conns.assign(impl_->conns.begin(), impl_->conns.end());
    }
    // Connections that finish their request go idle and close; keep sweeping them.
    for (auto& c : conns) c->closeIfIdle();
    conns.clear();
    if (ctx.waitFor(std::chrono::milliseconds(50))) {
      std::lock_guard lock(impl_->mu);
      if (impl_->conns.empty()) return {};
      return std::unexpected(*ctx.err());
    }
  }
}

void Server::close() {
  for (auto& c : impl_->stopAccepting()) c->forceClose();
}

void Server::stop() {
  if (!impl_ || impl_->ioThreads.empty()) return;
  close();
  {
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait(lock, [&] { return impl_->handlerThreads == 0; });
    // Each closed connection finishes its last operations and leaves the set; until then
    // its pending handlers hold it (and it holds the server).
    impl_->cv.wait_for(lock, std::chrono::seconds(5), [&] { return impl_->conns.empty(); });
  }
  impl_->threads.stop();
  impl_->work.reset();
  // With every socket closed the I/O threads run out of work and return by themselves;
  // stopping them early would strand handlers that keep connections alive.
  for (int i = 0; i < 200 && !impl_->ioc.stopped(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  impl_->ioc.stop();
  for (auto& t : impl_->ioThreads) {
    if (t.joinable()) t.join();
  }
  impl_->ioThreads.clear();
  {
    std::lock_guard lock(impl_->mu);
    impl_->ioDone = true;
    impl_->conns.clear();
  }
  impl_->acceptors.clear();
}

}  // namespace kestrova::service
