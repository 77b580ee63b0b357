/*
 * Makes each socket step of one TCP connection a blocking call: the asynchronous operation is
 * started on the object's own io_context, and the calling thread runs that context until the
 * operation's handler fires. When a context ends, possibly on another thread, a cancel is posted
 * onto the io_context, tagged with a generation so that a late cancel skips later operations.
 * Socket errors become error kinds through describe. connect comes first; write and read then use
 * the socket, and peek looks at a kept connection without blocking.
 */
#include "adb/client/transport.hpp"

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <optional>

namespace kestrova::adb::client {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Sorts socket errors into kinds: refused, unreachable, a closed or reset connection as
// kConnectionClosed, and any other as tvDropped with the system's own message.
support::Error describe(const error_code& ec) {
  using support::ErrorKind;
  if (ec == asio::error::connection_refused) {
    return support::Error("connection refused", ErrorKind::tvRefused);
  }
  if (ec == asio::error::host_unreachable || ec == asio::error::network_unreachable) {
    return support::Error("no route to the Fire TV", ErrorKind::tvUnreachable);
  }
  if (ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == asio::error::connection_aborted || ec == asio::error::broken_pipe) {
    return support::Error(std::string(kConnectionClosed), ErrorKind::tvDropped);
  }
  return support::Error(ec.message(), ErrorKind::tvDropped);
}

}  // namespace

// Hands start the completion handler and runs io_ until that handler has stored its error code; a
// context that already ended fails before anything starts.
template <class Start>
support::Status Transport::runOp(const support::Context& ctx, Start&& start,
                                 std::size_t* transferred) {
  if (auto err = ctx.err()) return support::fail(*err);
  std::optional<error_code> result;
  // The posted cancel compares this number with generation_, so one that lands after this
  // operation finished leaves the next operation alone.
  std::uint64_t generation = ++generation_;
  start([&result, transferred](const error_code& ec, auto&&... rest) {
    result = ec;
    // Reads and writes pass (ec, bytes) and store the count; connect passes only ec, so rest is
    // empty and transferred is not written.
    if constexpr (sizeof...(rest) == 1) {
      if (transferred) ((*transferred = static_cast<std::size_t>(rest)), ...);
    }
  });
  // onDone may run on another thread; posting the cancel to io_, which only this thread runs,
  // keeps socket_ touched by one thread.
  auto stop = ctx.onDone([this, generation] {
    asio::post(io_, [this, generation] {
      error_code ignored;
      if (generation_ == generation) socket_.cancel(ignored);
    });
  });
  // A previous run that ran out of work leaves io_ stopped, and run_one would then return at once
  // without waiting.
  io_.restart();
  while (!result) io_.run_one();
  // A cancel already posted may still sit in io_'s queue; the generation check makes it do
  // nothing.
  stop.reset();
  if (!*result) return {};
  // A cancelled operation ends with an error, so the context says why: a passed deadline becomes
  // kNoAnswer, any other end the context's own error.
  if (auto err = ctx.err()) {
    if (ctx.deadlineExceeded()) {
      return support::fail(std::string(kNoAnswer), support::ErrorKind::tvNoAnswer);
    }
    return support::fail(*err);
  }
  return support::fail(describe(*result));
}

support::Status Transport::connect(const support::Context& ctx,
                                   const support::IPv4Endpoint& target) {
  asio::ip::tcp::endpoint endpoint(asio::ip::address_v4(target.address), target.port);
  auto connected =
      runOp(ctx, [&](auto handler) { socket_.async_connect(endpoint, std::move(handler)); });
  if (!connected) return connected;
  // Every message waits for the device's answer, so a small piece held back for Nagle's
  // algorithm costs a round trip each time (adb turns it off too).
  error_code ignored;
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  return {};
}

support::Status Transport::write(const support::Context& ctx, std::string_view head,
                                 std::string_view body) {
  // Head and body go out as one gather write, without being copied into one buffer; async_write
  // completes only when both are sent or on error.
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head.data(), head.size()),
                                            asio::buffer(body.data(), body.size())};
  return runOp(ctx, [&](auto handler) { asio::async_write(socket_, buffers, std::move(handler)); });
}

support::Status Transport::read(const support::Context& ctx, char* data, std::size_t size,
                                bool* untouched) {
  std::size_t got = 0;
  auto read = runOp(
      ctx,
      [&](auto handler) {
        asio::async_read(socket_, asio::buffer(data, size), std::move(handler));
      },
      &got);
  // got holds the bytes async_read moved even when it failed, so untouched is true only for a
  // failure before the first byte.
  if (untouched) *untouched = !read && got == 0;
  return read;
}

Transport::Waiting Transport::peek() {
  if (!socket_.is_open()) return Waiting::closed;
  error_code ec;
  socket_.non_blocking(true, ec);
  if (ec) return Waiting::closed;
  char byte = 0;
  // MSG_PEEK looks at one byte without taking it, so a later read still gets it; a receive of 0
  // bytes means the device closed its side.
  std::size_t n = socket_.receive(asio::buffer(&byte, 1), asio::socket_base::message_peek, ec);
  error_code ignored;
  socket_.non_blocking(false, ignored);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return Waiting::nothing;
  if (ec || n == 0) return Waiting::closed;
  return Waiting::data;
}

void Transport::close() {
  error_code ignored;
  // Errors are ignored, so closing a socket that never connected returns quietly.
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace kestrova::adb::client
