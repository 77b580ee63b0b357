#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/context.hpp"
#include "support/endpoint.hpp"
#include "support/error.hpp"

namespace kestrova::platform {

// An open TCP connection, closed when the object goes. A default-made one holds nothing.
class TcpConnection {
 public:
  TcpConnection() = default;
  TcpConnection(TcpConnection&& other) noexcept;
  TcpConnection& operator=(TcpConnection&& other) noexcept;
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;
  ~TcpConnection() { close(); }

  bool isOpen() const { return handle_ >= 0; }
  void close();

 private:
  friend support::Result<TcpConnection> dialTCP4(const support::Context&,
                                                 const support::IPv4Endpoint&);
  explicit TcpConnection(long long handle) : handle_(handle) {}
  long long handle_ = -1;
};

// Opens a TCP connection to address. The attempt ends at once when ctx ends: "i/o
// timeout" at its deadline, "operation was canceled" when it is cancelled. Errors read
// like "dial tcp4 10.0.0.5:5555: connect: connection refused".
support::Result<TcpConnection> dialTCP4(const support::Context& ctx,
                                        const support::IPv4Endpoint& address);

// What both systems' dialTCP4 share: reading the address and the context.
namespace dial {

// The start of each error text: "dial tcp4 ADDRESS: ".
std::string errorPrefix(const support::IPv4Endpoint& address);

// The error of a dial that ctx ended: "i/o timeout" at its deadline, "operation was
// canceled" otherwise.
support::Error ended(const support::Context& ctx, const std::string& prefix);

// Milliseconds until ctx's deadline, rounded up and at most 10^9; 0 once it passed;
// absent when ctx has no deadline.
std::optional<std::uint32_t> millisLeft(const support::Context& ctx);

}  // namespace dial

}  // namespace kestrova::platform
