#include "service/connection.hpp"

#include <algorithm>
#include <ctime>
#include <future>
#include <mutex>
#include <utility>
#include <vector>

#include "support/log.hpp"

namespace kestrova::service {

namespace {

// Request bodies move from the I/O threads to the handler in pieces of up to this size:
// every handoff costs a thread wake-up, which on a busy machine can take a millisecond.
constexpr std::size_t kBodyReadSize = 256 * 1024;

// The answer to a connection from any other user of this computer (or one the system
// cannot name): the bridge drives the user's TV with the user's ADB key.
constexpr std::string_view kOtherUser =
    "403 Forbidden: this Kestrova Desktop Bridge serves only the user who started it\n";

constexpr std::string_view kTooManyConnections =
    "503 Service Unavailable: too many connections are open to the Kestrova Desktop Bridge; "
    "close some and try again\n";

constexpr std::string_view kBodyStalled = "no part of the request body came for too long";

std::string httpDate() {
  std::tm utc = support::calendarTime(std::time(nullptr), true);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return buf;
}

// A request with a Transfer-Encoding has a body only a final "chunked" can frame (RFC 9112
// section 6.1): with any other final coding its length is unknown, and guessing one would
// let its bytes pass for a next request.
bool framedByChunks(const http::request<http::buffer_body>& msg) {
  std::string_view last;
  bool any = false;
  for (const auto& field : msg) {
    if (field.name() != http::field::transfer_encoding) continue;
    any = true;
    for (auto coding : http::token_list(field.value()))
      last = std::string_view(coding.data(), coding.size());
  }
  return !any || beast::iequals(last, "chunked");
}

}  // namespace

void Connection::admit() {
  bool counted;
  {
    std::lock_guard lock(server_->mu);
    counted = this->counted;
  }
  if (!counted) return writeSimple(503, "Service Unavailable", std::string(kTooManyConnections));
  // Looked up as the connection is accepted, while the peer's socket surely still exists,
  // and before a byte of the request is read: no handler, no guard and no request count
  // ever sees another user's request.
  const auto& isOwner = server_->settings.peerIsOwner;
  auto owner = isOwner ? isOwner(static_cast<long long>(stream_.socket().native_handle()))
                       : support::Result<bool>(true);
  if (!owner || !*owner) {
    // Another user's client is refused in silence; not being able to tell is worth a line,
    // as it refuses the owner too.
    if (!owner)
      support::logLine("Refused a connection: could not tell who opened it: " +
                       owner.error().text());
    server_->uncount(*this);  // a refused peer holds no place among those served
    return writeSimple(403, "Forbidden", std::string(kOtherUser));
  }
  readHeader(true);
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
  if (!framedByChunks(parser_->get())) {
    writeSimple(400, "Bad Request", "400 Bad Request");
    return;
  }
  stream_.expires_never();
  dispatchHandler();
}

class BodyStream : public support::Reader {
 public:
  BodyStream(std::weak_ptr<Connection> conn, bool knownLength)
      : conn_(std::move(conn)), knownLength_(knownLength) {}

  support::Result<std::size_t> read(std::span<char> buf) override {
    if (buf.empty()) return 0;
    if (pos_ == end_) {
      auto c = conn_.lock();
      if (!c) return support::fail("the request body is gone", support::ErrorKind::closed);
      pos_ = end_ = 0;
      if (knownLength_) {
        // The connection reads ahead into a buffer of its own and trades it for this one.
        auto n = c->takeBody(staged_);
        if (!n || *n == 0) return n;
        end_ = *n;
      } else {
        if (buf.size() >= kBodyReadSize) return c->readBody(buf);
        // A chunked body comes through the parser: read as much as it holds at once, so a
        // 64 KiB reader does not pay a handoff per read.
        staged_.resize(kBodyReadSize);
        auto n = c->readBody(staged_);
        if (!n || *n == 0) return n;
        end_ = *n;
      }
    }
    std::size_t n = std::min(buf.size(), end_ - pos_);
    std::copy_n(staged_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::weak_ptr<Connection> conn_;
  bool knownLength_;
  std::vector<char> staged_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

void Connection::dispatchHandler() {
  auto& msg = parser_->get();
  Headers headers;
  for (const auto& f : msg)
    headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  bodyError_.reset();
  requestCtx_.emplace(support::withCancel(support::Context::background()));
  bodyLeft_.reset();
  ahead_.clear();
  aheadSize_ = 0;
  aheadStop_ = false;
  bodyStalled_ = false;
  if (!parser_->is_done() && !parser_->chunked() && parser_->content_length())
    bodyLeft_ = *parser_->content_length();
  auto req = std::make_shared<Request>(
      std::string(msg.method_string()), std::string(msg.target()), std::move(headers),
      requestCtx_->ctx(), std::make_shared<BodyStream>(weak_from_this(), bodyLeft_.has_value()));
  if (bodyDone()) startWatch();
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
    if (self->bodyDone()) return finish({}, 0);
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
  if (ec) return std::unexpected(bodyReadError(ec));
  return n;
}

support::Error Connection::bodyReadError(error_code ec) {
  if (ec == http::error::partial_message || ec == asio::error::eof ||
      ec == http::error::end_of_stream) {
    return support::Error("unexpected EOF", support::ErrorKind::cutOff);
  }
  if (ec == beast::error::timeout) {
    return support::Error(std::string(kBodyStalled), support::ErrorKind::stalled);
  }
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
      ec == asio::error::not_connected) {
    return support::Error("use of closed network connection", support::ErrorKind::closed);
  }
  // A reset or a broken pipe is a client that went away part way as well.
  if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
      ec == asio::error::connection_aborted) {
    return support::Error(lowerFirst(ec.message()), support::ErrorKind::cutOff);
  }
  return support::Error(lowerFirst(ec.message()));
}

support::Result<std::size_t> Connection::takeBody(std::vector<char>& staged) {
  std::promise<std::pair<error_code, std::size_t>> promise;
  auto future = promise.get_future();
  asio::post(stream_.get_executor(), [self = shared_from_this(), &staged, &promise] {
    auto deliver = [self, &staged, &promise] {
      if (self->aheadSize_ > 0) {
        std::size_t n = std::exchange(self->aheadSize_, 0);
        staged.swap(self->ahead_);
        self->ahead_.resize(staged.size());
        self->readAhead();
        return promise.set_value({{}, n});
      }
      if (self->bodyError_) return promise.set_value({*self->bodyError_, 0});
      if (self->bodyDone()) return promise.set_value({{}, 0});  // the whole body is taken
      promise.set_value({asio::error::not_connected, 0});
    };
    if (self->ahead_.empty() && !self->bodyDone() && self->parser_ && !self->done_) {
      // The first read: from now on the connection reads ahead. A small body gets a small
      // buffer.
      auto size =
          static_cast<std::size_t>(std::min<std::uint64_t>(kBodyReadSize, *self->bodyLeft_));
      self->ahead_.resize(size);
      staged.resize(size);
      auto expect = self->parser_->get()[http::field::expect];
      if (!self->continueSent_ && beast::iequals(expect, "100-continue")) {
        // The client waits for our go-ahead before it sends a large body.
        self->continueSent_ = true;
        self->aheadReading_ = true;
        self->afterAhead_ = deliver;
        auto msg = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
        asio::async_write(self->stream_, asio::buffer(*msg),
                          [self, msg](error_code ec, std::size_t) {
                            self->aheadReading_ = false;
                            if (ec) {
                              self->bodyError_ = ec;
                              if (self->afterAhead_) std::exchange(self->afterAhead_, nullptr)();
                              return;
                            }
                            self->readAhead();
                            if (!self->aheadReading_ && self->afterAhead_)
                              std::exchange(self->afterAhead_, nullptr)();
                          });
        return;
      }
      self->readAhead();
    }
    if (self->aheadReading_) {
      // The read in flight writes into ahead_, which cannot change hands before it ends.
      self->afterAhead_ = deliver;
      return;
    }
    deliver();
  });
  auto [ec, n] = future.get();
  if (ec) return std::unexpected(bodyReadError(ec));
  return n;
}

// Fills ahead_ from the body while the handler works on what it took last: the socket
// read and the handler's work go on at once. A handler waiting for bytes gets them as the
// read in flight ends; with nobody waiting the buffer is filled up.
void Connection::readAhead() {
  if (aheadReading_ || !bodyLeft_ || *bodyLeft_ == 0 || bodyError_ || done_ || aheadStop_) return;
  if (aheadSize_ == ahead_.size()) return;
  if (buffer_.size() > 0) {
    // What the header read took in beyond the header.
    auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(ahead_.size() - aheadSize_, *bodyLeft_));
    auto n = asio::buffer_copy(asio::buffer(ahead_.data() + aheadSize_, want), buffer_.data());
    buffer_.consume(n);
    aheadSize_ += n;
    *bodyLeft_ -= n;
    if (*bodyLeft_ == 0) return startWatch();
    if (aheadSize_ == ahead_.size()) return;
  }
  auto want =
      static_cast<std::size_t>(std::min<std::uint64_t>(ahead_.size() - aheadSize_, *bodyLeft_));
  aheadReading_ = true;
  watchStall();
  stream_.async_read_some(asio::buffer(ahead_.data() + aheadSize_, want),
                          [self = shared_from_this()](error_code ec, std::size_t n) {
                            self->aheadReading_ = false;
                            self->bodyReadEnded(ec, n);
                            self->aheadSize_ += n;
                            *self->bodyLeft_ -= n;
                            if (ec) {
                              self->bodyError_ = ec;
                            } else {
                              if (*self->bodyLeft_ == 0) {
                                self->startWatch();
                              } else if (!self->afterAhead_) {
                                self->readAhead();
                              }
                            }
                            if (self->afterAhead_) std::exchange(self->afterAhead_, nullptr)();
                          });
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
  watchStall();
  http::async_read_some(stream_, buffer_, *parser_,
                        [self = shared_from_this(), buf, total, done](error_code ec, std::size_t) {
                          if (ec == http::error::need_buffer) ec = {};
                          std::size_t got = buf.size() - self->parser_->get().body().size;
                          self->bodyReadEnded(ec, got);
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

// One timer watches every body read of the connection rather than a deadline set and
// cleared per read: a body comes in many thousands of reads. The time counts from the
// last byte or from the start of the read, whichever is later, so a handler that took its
// time between two reads never counts against the client.
void Connection::watchStall() {
  bodyReading_ = true;
  lastBodyByte_ = std::chrono::steady_clock::now();
  if (stallArmed_) return;
  stallArmed_ = true;
  stallTimer_.expires_at(lastBodyByte_ + server_->settings.bodyStallTimeout);
  stallTimer_.async_wait([self = shared_from_this()](error_code ec) { self->onStallTimer(ec); });
}

void Connection::onStallTimer(error_code ec) {
  stallArmed_ = false;
  if (ec || !bodyReading_ || done_) return;
  auto due = lastBodyByte_ + server_->settings.bodyStallTimeout;
  if (std::chrono::steady_clock::now() < due) {
    stallArmed_ = true;
    stallTimer_.expires_at(due);
    stallTimer_.async_wait([self = shared_from_this()](error_code e) { self->onStallTimer(e); });
    return;
  }
  // The read in flight ends as cancelled and is reported as stalled.
  bodyStalled_ = true;
  error_code ignored;
  stream_.socket().cancel(ignored);
}

void Connection::bodyReadEnded(error_code& ec, std::size_t n) {
  bodyReading_ = false;
  if (n > 0) lastBodyByte_ = std::chrono::steady_clock::now();
  if (bodyStalled_ && ec == asio::error::operation_aborted) ec = beast::error::timeout;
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
    bool keepAlive =
        self->parser_->get().keep_alive() && !req->wantsClose() && self->bodyDone() && !self->done_;
    {
      std::lock_guard lock(self->server_->mu);
      if (self->server_->shuttingDown) keepAlive = false;
    }
    if (self->requestCtx_) self->requestCtx_->cancel();
    self->stallTimer_.cancel();
    self->writeReply(*reply, req->method() == "HEAD", keepAlive);
  };
  if (watching_) {
    watchStopRequested_ = true;
    afterWatch_ = proceed;
    error_code ignored;
    stream_.socket().cancel(ignored);
    return;
  }
  if (aheadReading_) {
    // The handler left part of the body unread: the read ahead stops before the reply.
    aheadStop_ = true;
    afterAhead_ = proceed;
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
  auto text = std::make_shared<std::string>(
      "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
      "\r\nContent-Type: text/plain; "
      "charset=utf-8\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  stream_.expires_after(server_->settings.lingerTimeout);
  asio::async_write(stream_, asio::buffer(*text),
                    [self = shared_from_this(), text](error_code ec, std::size_t) {
                      if (ec) return self->closeNow();
                      self->linger();
                    });
}

}  // namespace kestrova::service
