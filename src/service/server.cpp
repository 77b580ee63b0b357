#include "service/server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/memory.hpp"
#include "support/text.hpp"

namespace kestrova::service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Request bodies move from the I/O threads to the handler in pieces of up to this size:
// every handoff costs a thread wake-up, which on a busy machine can take a millisecond.
constexpr std::size_t kBodyReadSize = 256 * 1024;

std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  static std::mutex mu;  // gmtime shares a static buffer
  {
    std::lock_guard lock(mu);
    if (std::tm* t = std::gmtime(&now)) utc = *t;
  }
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return buf;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Listener

#ifdef _WIN32
// On Windows a socket opened through an io_context is bound to that context's completion
// port for good (Asio cannot release it), so the listening socket is made bare here and
// the server's own context adopts it.
namespace socket_ops = asio::detail::socket_ops;

struct Listener::Impl {
  asio::detail::socket_type native = asio::detail::invalid_socket;
  ~Impl() {
    if (native != asio::detail::invalid_socket) {
      socket_ops::state_type state = 0;
      error_code ignored;
      socket_ops::close(native, state, true, ignored);
    }
  }
  asio::detail::socket_type release() {
    return std::exchange(native, asio::detail::invalid_socket);
  }
};
#else
struct Listener::Impl {
  asio::io_context probe;  // only used to own the socket until the server adopts it
  tcp::acceptor acceptor{probe};
  asio::detail::socket_type release() {
    error_code ignored;
    return acceptor.release(ignored);
  }
};
#endif

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() = default;
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;

support::Result<Listener> Listener::open(const std::string& address) {
  auto colon = address.rfind(':');
  error_code ec;
  auto ip = asio::ip::make_address_v4(address.substr(0, colon), ec);
  if (ec || colon == std::string::npos) return support::fail("invalid listen address");
  auto port = static_cast<unsigned short>(std::stoi(address.substr(colon + 1)));
  auto impl = std::make_unique<Impl>();
  tcp::endpoint ep(ip, port);
#ifdef _WIN32
  // No address sharing option: on Windows it would let another program share the port.
  impl->native = socket_ops::socket(ep.protocol().family(), ep.protocol().type(),
                                    ep.protocol().protocol(), ec);
  if (ec) return support::fail("socket: " + lowerFirst(ec.message()));
  socket_ops::bind(impl->native, ep.data(), ep.size(), ec);
  if (ec) return support::fail("bind: " + lowerFirst(ec.message()));
  socket_ops::listen(impl->native, asio::socket_base::max_listen_connections, ec);
  if (ec) return support::fail("listen: " + lowerFirst(ec.message()));
#else
  impl->acceptor.open(ep.protocol(), ec);
  if (ec) return support::fail("socket: " + lowerFirst(ec.message()));
  // On POSIX this only lets the port be bound again while old connections linger in
  // TIME_WAIT; a second listener on the same port is still refused.
  impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  impl->acceptor.bind(ep, ec);
  if (ec) return support::fail("bind: " + lowerFirst(ec.message()));
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return support::fail("listen: " + lowerFirst(ec.message()));
#endif
  return Listener(std::move(impl));
}

unsigned short Listener::port() const {
#ifdef _WIN32
  tcp::endpoint ep;
  std::size_t len = ep.capacity();
  error_code ec;
  socket_ops::getsockname(impl_->native, ep.data(), &len, ec);
  if (ec) return 0;
  ep.resize(len);
  return ep.port();
#else
  return impl_->acceptor.local_endpoint().port();
#endif
}

// ---------------------------------------------------------------------------------------
// Handler threads

// Every handler runs on a thread of its own and may block for a minute (a shell command,
// a scan). A task is never queued behind a busy thread: it goes to an idle thread when
// there is one and to a new thread otherwise. Idle threads are kept for a while so a page
// polling every 700 ms does not start a thread per request. Every thread is joined: one
// that ends after its idle time is joined by the next run(), the rest by stop(), so none
// is still unwinding when the program exits.
class HandlerThreads {
 public:
  ~HandlerThreads() { stop(); }

  void run(std::function<void()> task) {
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(mu_);
      ended = takeEnded();
      tasks_.push_back(std::move(task));
      if (idle_ >= static_cast<int>(tasks_.size())) {
        cv_.notify_one();
      } else {
        std::thread t([this] { loop(); });
        threads_.emplace(t.get_id(), std::move(t));
      }
    }
    for (auto& t : ended) t.join();
  }

  // Ends the idle threads and waits for every thread; tasks still queued are dropped.
  void stop() {
    std::map<std::thread::id, std::thread> all;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_all();
      all.swap(threads_);
    }
    for (auto& [id, t] : all) t.join();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      bool got = cv_.wait_for(lock, std::chrono::seconds(30),
                              [&] { return !tasks_.empty() || stopping_; });
      --idle_;
      if (!got || tasks_.empty()) break;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
    // Hand this thread to whoever joins next; stop() may already have taken it.
    ended_.push_back(std::this_thread::get_id());
    // The last thread to go idle leaves the heap the pool's burst used; give it back.
    bool last = !stopping_ && ended_.size() == threads_.size();
    lock.unlock();
    if (last) platform::releaseFreeMemory();
  }

  // Called with mu_ held: the threads that left their loop, to be joined without it.
  std::vector<std::thread> takeEnded() {
    std::vector<std::thread> out;
    for (auto id : ended_) {
      auto it = threads_.find(id);
      if (it == threads_.end()) continue;
      out.push_back(std::move(it->second));
      threads_.erase(it);
    }
    ended_.clear();
    return out;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> ended_;
  int idle_ = 0;
  bool stopping_ = false;
};

// ---------------------------------------------------------------------------------------
// Server internals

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
  std::unique_ptr<tcp::acceptor> acceptor;
  void closeAcceptor();
  // The beginning of every way to stop: no connection is accepted any more and serve()
  // returns. Gives the connections open at that moment.
  std::vector<std::shared_ptr<Connection>> stopAccepting();

  std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<Connection>> conns;
  bool shuttingDown = false;
  bool stopped = false;  // serve() should return
  bool ioDone = false;   // stop() has ended the I/O threads; nothing may be posted now
  std::optional<support::Error> serveError;
  int handlerThreads = 0;
  asio::steady_timer trimTimer{ioc};  // touched only with mu held
  bool trimPending = false;
  void scheduleTrim();
  HandlerThreads threads;

  void accept();
  void remove(const std::shared_ptr<Connection>& c);
};

// One client connection. Every member is touched only on the connection's strand; the
// handler's thread reaches it through posted work and waits for the result.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Server::Impl> server, tcp::socket socket)
      : server_(std::move(server)), stream_(std::move(socket)) {}

  void start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readHeader(true); });
  }

  // Closes idle connections (waiting for a request); active ones finish first.
  void closeIfIdle() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->idle_) self->closeNow();
    });
  }
  void forceClose() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      self->closeNow();
      if (self->requestCtx_) self->requestCtx_->cancel();
    });
  }

  // Called from the handler's thread.
  support::Result<std::size_t> readBody(std::span<char> buf);

 private:
  void readHeader(bool first);
  void onHeader(error_code ec);
  void dispatchHandler();
  void onHandlerDone(std::shared_ptr<Request> req, std::shared_ptr<Reply> reply);
  void writeReply(const Reply& reply, bool head, bool keepAlive);
  void afterWrite(bool keepAlive, error_code ec);
  void writeSimple(int status, std::string_view reason, std::string body);
  void startWatch();
  void bodyReadStep(std::span<char> buf, std::size_t got,
                    std::function<void(error_code, std::size_t)> done);
  void linger();
  void closeNow() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();  // also cancels the stream's timer
    finished();
  }
  void finished() {
    if (done_) return;
    done_ = true;
    server_->remove(shared_from_this());
  }

  std::shared_ptr<Server::Impl> server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::optional<support::CancelableContext> requestCtx_;
  bool idle_ = true;
  bool done_ = false;
  bool continueSent_ = false;
  bool watching_ = false;
  bool watchStopRequested_ = false;
  // An error that ended the body after some bytes had arrived: those bytes go to the
  // reader first, the error with its next read.
  std::optional<error_code> bodyError_;
  std::function<void()> afterWatch_;
  char watchByte_ = 0;
  char lingerBuf_[4096];
  std::shared_ptr<http::response<http::string_body>> response_;
  std::shared_ptr<http::response_serializer<http::string_body>> serializer_;
};

void Server::Impl::remove(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(mu);
  conns.erase(c);
  cv.notify_all();
  if (conns.empty() && handlerThreads == 0 && !shuttingDown && !trimPending) scheduleTrim();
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
    if (self->acceptor) {
      error_code ignored;
      self->acceptor->close(ignored);
    }
  });
}

void Server::Impl::accept() {
  acceptor->async_accept(
      asio::make_strand(ioc), [self = shared_from_this()](error_code ec, tcp::socket socket) {
        if (ec) {
          if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
          // Running out of descriptors or an aborted handshake passes; wait a little.
          if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
              ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
              ec.value() == ENFILE) {
            auto timer = std::make_shared<asio::steady_timer>(self->acceptorStrand);
            timer->expires_after(std::chrono::milliseconds(50));
            timer->async_wait([self, timer](error_code) { self->accept(); });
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
        }
        conn->start();
        self->accept();
      });
}

void Connection::readHeader(bool first) {
  idle_ = true;
  bool closing = false;
  {
    std::lock_guard lock(server_->mu);
    closing = server_->shuttingDown && !first;
  }
  if (closing) return closeNow();
  parser_.emplace();
  parser_->header_limit(
      static_cast<std::uint32_t>(server_->settings.maxHeaderBytes + server_->settings.headerGrace));
  parser_->body_limit(boost::none);
  if (!first && buffer_.size() == 0) {
    // Between requests the connection may idle; the header clock starts with the next
    // request's first byte.
    stream_.expires_after(server_->settings.idleTimeout);
    stream_.async_read_some(
        buffer_.prepare(4096), [self = shared_from_this()](error_code ec, std::size_t n) {
          if (ec) return self->closeNow();
          self->buffer_.commit(n);
          self->idle_ = false;
          self->stream_.expires_after(self->server_->settings.readHeaderTimeout);
          http::async_read_header(self->stream_, self->buffer_, *self->parser_,
                                  [self](error_code e, std::size_t) { self->onHeader(e); });
        });
    return;
  }
  if (buffer_.size() > 0) idle_ = false;
  stream_.expires_after(server_->settings.readHeaderTimeout);
  http::async_read_header(stream_, buffer_, *parser_,
                          [self = shared_from_this()](error_code e, std::size_t) {
                            self->idle_ = false;
                            self->onHeader(e);
                          });
}

void Connection::onHeader(error_code ec) {
  idle_ = false;
  if (ec == http::error::header_limit) {
    writeSimple(431, "Request Header Fields Too Large", "431 Request Header Fields Too Large");
    return;
  }
  if (ec) {
    // A client that stopped or was too slow gets no reply; a malformed request gets 400.
    if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == http::error::partial_message || ec == asio::error::operation_aborted ||
        ec == asio::error::connection_reset) {
      closeNow();
      return;
    }
    writeSimple(400, "Bad Request", "400 Bad Request");
    return;
  }
  // More than one Host line leaves the request's authority in doubt (and a guard that
  // reads one of them could be steered by the other): HTTP/1.1 requires a 400.
  if (parser_->get().count(http::field::host) > 1) {
    writeSimple(400, "Bad Request", "400 Bad Request");
    return;
  }
  stream_.expires_never();
  dispatchHandler();
}

class BodyStream : public support::Reader {
 public:
  BodyStream(std::weak_ptr<Connection> conn, std::optional<std::uint64_t> contentLength)
      : conn_(std::move(conn)), contentLength_(contentLength) {}

  support::Result<std::size_t> read(std::span<char> buf) override {
    if (buf.empty()) return 0;
    if (pos_ == staged_.size()) {
      auto c = conn_.lock();
      if (!c) return support::fail("http: invalid Read on closed Body");
      if (buf.size() >= kBodyReadSize) return c->readBody(buf);
      // Read ahead as much as the body can still hold, so a 64 KiB reader does not pay a
      // handoff per read; a small JSON body gets a small buffer.
      std::size_t want = kBodyReadSize;
      if (contentLength_)
        want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *contentLength_ - consumed_));
      want = std::max(want, buf.size());
      staged_.resize(want);
      auto n = c->readBody(staged_);
      if (!n) {
        staged_.clear();
        pos_ = 0;
        return n;
      }
      staged_.resize(*n);
      pos_ = 0;
      consumed_ += *n;
      if (*n == 0) return 0;
    }
    std::size_t n = std::min(buf.size(), staged_.size() - pos_);
    std::copy_n(staged_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::weak_ptr<Connection> conn_;
  std::optional<std::uint64_t> contentLength_;
  std::uint64_t consumed_ = 0;
  std::vector<char> staged_;
  std::size_t pos_ = 0;
};

void Connection::dispatchHandler() {
  auto& msg = parser_->get();
  Headers headers;
  for (const auto& f : msg)
    headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  bodyError_.reset();
  requestCtx_.emplace(support::withCancel(support::Context::background()));
  std::optional<std::uint64_t> contentLength;
  if (auto cl = parser_->content_length()) contentLength = *cl;
  auto req = std::make_shared<Request>(
      std::string(msg.method_string()), std::string(msg.target()), std::move(headers),
      requestCtx_->ctx(), std::make_shared<BodyStream>(weak_from_this(), contentLength));
  if (parser_->is_done()) startWatch();
  auto reply = std::make_shared<Reply>();
  {
    std::lock_guard lock(server_->mu);
    ++server_->handlerThreads;
  }
  auto server = server_;
  server_->threads.run([self = shared_from_this(), server, req, reply] {
    try {
      server->handler(*req, *reply);
    } catch (const std::exception&) {
      *reply = Reply{};
      reply->status = 500;
      reply->setHeader("Content-Type", "text/plain; charset=utf-8");
      reply->body = "500 Internal Server Error\n";
    }
    asio::post(self->stream_.get_executor(),
               [self, req, reply] { self->onHandlerDone(req, reply); });
    std::lock_guard lock(server->mu);
    --server->handlerThreads;
    server->cv.notify_all();
  });
}

support::Result<std::size_t> Connection::readBody(std::span<char> buf) {
  if (buf.empty()) return 0;
  std::promise<std::pair<error_code, std::size_t>> promise;
  auto future = promise.get_future();
  asio::post(stream_.get_executor(), [self = shared_from_this(), buf, &promise] {
    auto finish = [self, &promise](error_code ec, std::size_t n) {
      if (ec && n > 0) self->bodyError_ = std::exchange(ec, {});
      promise.set_value({ec, n});
    };
    if (self->bodyError_) return finish(*self->bodyError_, 0);
    if (!self->parser_ || self->done_) return finish(asio::error::not_connected, 0);
    if (self->parser_->is_done()) return finish({}, 0);
    auto expect = self->parser_->get()[http::field::expect];
    if (!self->continueSent_ && beast::iequals(expect, "100-continue")) {
      // The client waits for our go-ahead before it sends a large body.
      self->continueSent_ = true;
      auto msg = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      asio::async_write(self->stream_, asio::buffer(*msg),
                        [self, buf, msg, finish](error_code ec, std::size_t) {
                          if (ec) return finish(ec, 0);
                          self->bodyReadStep(buf, 0, finish);
                        });
      return;
    }
    self->bodyReadStep(buf, 0, finish);
  });
  auto [ec, n] = future.get();
  if (ec) {
    if (ec == http::error::partial_message || ec == asio::error::eof ||
        ec == http::error::end_of_stream) {
      return support::fail("unexpected EOF");
    }
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
        ec == asio::error::not_connected) {
      return support::fail("use of closed network connection");
    }
    return support::fail(lowerFirst(ec.message()));
  }
  return n;
}

void Connection::bodyReadStep(std::span<char> buf, std::size_t total,
                              std::function<void(error_code, std::size_t)> done) {
  // Beast reads from the socket into buffer_ and hands the body on from there; with the
  // few hundred bytes left from the header, every read would carry only that much.
  if (buffer_.capacity() - buffer_.size() < kBodyReadSize)
    buffer_.reserve(buffer_.size() + kBodyReadSize);
  auto& body = parser_->get().body();
  body.data = buf.data();
  body.size = buf.size();
  http::async_read_some(stream_, buffer_, *parser_,
                        [self = shared_from_this(), buf, total, done](error_code ec, std::size_t) {
                          if (ec == http::error::need_buffer) ec = {};
                          std::size_t got = buf.size() - self->parser_->get().body().size;
                          if (ec) return done(ec, total + got);
                          if (self->parser_->is_done()) self->startWatch();
                          if (got < buf.size() && !self->parser_->is_done()) {
                            // Fill the reader's buffer while the body keeps coming (or
                            // only framing such as a chunk header was read): each return
                            // to the handler costs a thread wake-up.
                            return self->bodyReadStep(buf.subspan(got), total + got, done);
                          }
                          done({}, total + got);
                        });
}

// Once the body has been read, a read on the socket tells when the client goes away,
// which ends the request's context. A byte that arrives instead (a pipelined request)
// is kept for the next header read.
void Connection::startWatch() {
  if (watching_ || !requestCtx_) return;
  watching_ = true;
  watchStopRequested_ = false;
  stream_.async_read_some(asio::buffer(&watchByte_, 1),
                          [self = shared_from_this()](error_code ec, std::size_t n) {
                            self->watching_ = false;
                            if (!ec && n == 1) {
                              auto b = self->buffer_.prepare(1);
                              *static_cast<char*>(b.data()) = self->watchByte_;
                              self->buffer_.commit(1);
                            } else if (!self->watchStopRequested_ && self->requestCtx_) {
                              self->requestCtx_->cancel();
                            }
                            if (self->afterWatch_) std::exchange(self->afterWatch_, nullptr)();
                          });
}

void Connection::onHandlerDone(std::shared_ptr<Request> req, std::shared_ptr<Reply> reply) {
  auto proceed = [self = shared_from_this(), req, reply] {
    bool keepAlive = self->parser_->get().keep_alive() && !req->wantsClose() &&
                     self->parser_->is_done() && !self->done_;
    {
      std::lock_guard lock(self->server_->mu);
      if (self->server_->shuttingDown) keepAlive = false;
    }
    if (self->requestCtx_) self->requestCtx_->cancel();
    self->writeReply(*reply, req->method() == "HEAD", keepAlive);
  };
  if (watching_) {
    watchStopRequested_ = true;
    afterWatch_ = proceed;
    error_code ignored;
    stream_.socket().cancel(ignored);
    return;
  }
  proceed();
}

void Connection::writeReply(const Reply& reply, bool head, bool keepAlive) {
  if (done_) return;
  response_ = std::make_shared<http::response<http::string_body>>();
  auto& res = *response_;
  res.version(parser_->get().version());
  res.result(static_cast<unsigned>(reply.status));
  for (const auto& [k, v] : reply.headers) res.insert(k, v);
  if (res.find(http::field::date) == res.end()) res.set(http::field::date, httpDate());
  if (res.find(http::field::content_type) == res.end() && !reply.body.empty()) {
    res.set(http::field::content_type, "text/plain; charset=utf-8");
  }
  res.body() = reply.body;
  res.content_length(reply.body.size());
  res.keep_alive(keepAlive);
  serializer_ = std::make_shared<http::response_serializer<http::string_body>>(res);
  auto self = shared_from_this();
  auto done = [self, keepAlive](error_code ec, std::size_t) { self->afterWrite(keepAlive, ec); };
  if (head) {
    http::async_write_header(stream_, *serializer_, done);
  } else {
    http::async_write(stream_, *serializer_, done);
  }
}

void Connection::afterWrite(bool keepAlive, error_code ec) {
  serializer_.reset();
  response_.reset();
  requestCtx_.reset();
  if (ec) return closeNow();
  if (keepAlive) return readHeader(false);
  linger();
}

// Closing a socket that still holds unread request bytes makes the system reset the
// connection, and the client may lose the reply it has not read yet. So the send side is
// shut first and what the client still sends is read and dropped for a moment.
void Connection::linger() {
  error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(server_->settings.lingerTimeout);
  auto self = shared_from_this();
  auto drain = std::make_shared<std::function<void()>>();
  *drain = [self, drain] {
    self->stream_.async_read_some(asio::buffer(self->lingerBuf_),
                                  [self, drain](error_code ec, std::size_t) {
                                    if (ec) {
                                      *drain = nullptr;  // break the cycle
                                      return self->closeNow();
                                    }
                                    (*drain)();
                                  });
  };
  (*drain)();
}

void Connection::writeSimple(int status, std::string_view reason, std::string body) {
  auto text = std::make_shared<std::string>("HTTP/1.1 " + std::to_string(status) + " " +
                                            std::string(reason) +
                                            "\r\nContent-Type: text/plain; "
                                            "charset=utf-8\r\nConnection: close\r\n\r\n" +
                                            body);
  stream_.expires_after(server_->settings.lingerTimeout);
  asio::async_write(stream_, asio::buffer(*text),
                    [self = shared_from_this(), text](error_code ec, std::size_t) {
                      if (ec) return self->closeNow();
                      self->linger();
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
    if (impl_->shuttingDown) return support::fail("http: Server closed");
    auto native = listener.impl_->release();
    if (native == asio::detail::invalid_socket) return support::fail("listen: socket not open");
    error_code ec;
    impl_->acceptor = std::make_unique<tcp::acceptor>(impl_->acceptorStrand);
    impl_->acceptor->assign(tcp::v4(), native, ec);
    if (ec) return support::fail("listen: " + lowerFirst(ec.message()));
  }
  asio::post(impl_->acceptorStrand, [impl = impl_] { impl->accept(); });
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
  impl_->acceptor.reset();
}

}  // namespace kestrova::service
