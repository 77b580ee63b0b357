#pragma once

// The server's shared state, seen by the server's lifecycle (server.cpp) and by its
// connections (connection.cpp); nothing outside src/service/ includes this.

#include <boost/asio.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/handler_pool.hpp"
#include "service/server.hpp"

namespace kestrova::service {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// An error text as it reads after a colon: "Address already in use" becomes "address
// already in use".
std::string lowerFirst(std::string text);

class Connection;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Handler handler;
  ServerSettings settings;
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> ioThreads;
  // The acceptor lives on a strand of its own: its accept completions and the close at
  // shutdown run on different I/O threads otherwise.
  asio::strand<asio::io_context::executor_type> acceptorStrand = asio::make_strand(ioc);
  // IPv4, and [::1] beside it when the listener holds it.
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  void closeAcceptor();
  // The beginning of every way to stop: no connection is accepted any more and serve()
  // returns. Gives the connections open at that moment.
  std::vector<std::shared_ptr<Connection>> stopAccepting();

  std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<Connection>> conns;
  // Connections counted against settings.maxConnections (conns also holds those being
  // refused).
  std::size_t admitted = 0;
  bool shuttingDown = false;
  bool stopped = false;  // serve() should return
  bool ioDone = false;   // stop() has ended the I/O threads; nothing may be posted now
  std::optional<support::Error> serveError;
  int handlerThreads = 0;
  asio::steady_timer trimTimer{ioc};  // touched only with mu held
  bool trimPending = false;
  void scheduleTrim();
  HandlerPool threads;

  void accept(tcp::acceptor& acceptor);
  void remove(const std::shared_ptr<Connection>& c);
  // Takes a connection out of the count of those served (it is being refused).
  void uncount(Connection& c);
};

}  // namespace kestrova::service
