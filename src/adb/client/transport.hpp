#pragma once

// One TCP connection to a device, read and written by one thread in blocking steps that
// each end at once when their context ends (the socket's pending operation is cancelled).

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/context.hpp"
#include "support/endpoint.hpp"
#include "support/error.hpp"

namespace kestrova::adb::client {

// Plain words for why a device could not be reached or dropped out; they end up in
// messages such as "Could not connect: connection refused. …".
inline constexpr std::string_view kNoAnswer = "no answer from the Fire TV";
inline constexpr std::string_view kConnectionClosed = "the Fire TV closed the connection";
inline constexpr std::string_view kStreamClosed = "the Fire TV closed the stream";

class Transport {
 public:
  Transport() : socket_(io_) {}
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  support::Status connect(const support::Context& ctx, const support::IPv4Endpoint& target);
  support::Status write(const support::Context& ctx, std::string_view head, std::string_view body);
  // Reads exactly size bytes. A read that fails before its first byte came sets untouched:
  // the connection is then as it was, and may be read again.
  support::Status read(const support::Context& ctx, char* data, std::size_t size,
                       bool* untouched = nullptr);
  // What waits on the connection, looked at without waiting: nothing, bytes to read, or the
  // device's close (or a reset). A connection kept between operations is checked so before
  // it is used again.
  enum class Waiting { nothing, data, closed };
  Waiting peek();
  void close();

 private:
  template <class Start>
  support::Status runOp(const support::Context& ctx, Start&& start,
                        std::size_t* transferred = nullptr);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  // Which operation a cancellation posted from another thread is meant for; a late one
  // must not cancel the next operation.
  std::uint64_t generation_ = 0;
};

}  // namespace kestrova::adb::client
