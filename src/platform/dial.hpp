#pragma once

#include <string_view>

#include "support/context.hpp"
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
  friend support::Result<TcpConnection> dialTCP4(const support::Context&, std::string_view);
  explicit TcpConnection(long long handle) : handle_(handle) {}
  long long handle_ = -1;
};

// Opens a TCP connection to "a.b.c.d:port" (an IPv4 literal; names are not looked up).
// The attempt ends at once when ctx ends: "i/o timeout" at its deadline, "operation was
// canceled" when it is cancelled. Errors read like "dial tcp4 10.0.0.5:5555: connect:
// connection refused".
support::Result<TcpConnection> dialTCP4(const support::Context& ctx, std::string_view address);

}  // namespace kestrova::platform
