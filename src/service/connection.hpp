#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/http.hpp"
#include "service/server_impl.hpp"
#include "support/context.hpp"
#include "support/error.hpp"

namespace kestrova::service {

namespace beast = boost::beast;
namespace http = beast::http;

// One client connection: reads each request's header, hands the request to a handler
// thread, streams its body to that thread on demand, writes the reply, and keeps the
// connection alive or closes it. Every member is touched only on the connection's strand;
// the handler's thread reaches it through posted work and waits for the result.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Server::Impl> server, tcp::socket socket)
      : server_(std::move(server)),
        stream_(std::move(socket)),
        stallTimer_(stream_.get_executor()) {}

  void start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->admit(); });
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

  // Counted against the server's connection limit; touched only with the server's lock.
  bool counted = false;

  // Called from the handler's thread. readBody reads a chunked body into buf; takeBody
  // trades staged for the bytes of a body of known length read ahead so far, and gives
  // their count (0 at the body's end).
  support::Result<std::size_t> readBody(std::span<char> buf);
  support::Result<std::size_t> takeBody(std::vector<char>& staged);

 private:
  // Serves the connection only when its peer is the bridge's own user.
  void admit();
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
  void readAhead();
  void watchStall();
  void onStallTimer(error_code ec);
  // Called as each body read completes; turns the cancel of a stalled read into a timeout.
  void bodyReadEnded(error_code& ec, std::size_t n);
  static support::Error bodyReadError(error_code ec);
  // The whole request body has been read (or there is none).
  bool bodyDone() const { return bodyLeft_ ? *bodyLeft_ == 0 : parser_->is_done(); }
  void linger();
  void closeNow() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();  // also cancels the stream's timer
    stallTimer_.cancel();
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
  // What is left of a body of a known length, which is read past the parser: ahead into
  // ahead_ (aheadSize_ bytes of it filled) while the handler works on the bytes before.
  std::optional<std::uint64_t> bodyLeft_;
  std::vector<char> ahead_;
  std::size_t aheadSize_ = 0;
  bool aheadReading_ = false;
  bool aheadStop_ = false;
  // The handler's wait for bytes (or the reply, once the handler is done) until the read
  // in flight completes.
  std::function<void()> afterAhead_;
  asio::steady_timer stallTimer_;
  std::chrono::steady_clock::time_point lastBodyByte_;
  bool stallArmed_ = false;
  bool bodyReading_ = false;
  bool bodyStalled_ = false;
  std::function<void()> afterWatch_;
  char watchByte_ = 0;
  char lingerBuf_[4096];
  std::shared_ptr<http::response<http::string_body>> response_;
  std::shared_ptr<http::response_serializer<http::string_body>> serializer_;
};

}  // namespace kestrova::service
