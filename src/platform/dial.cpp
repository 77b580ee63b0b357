/*
 * Holds the half of TCP dialing that both systems share. Moving a TcpConnection hands its handle
 * over and leaves -1 behind. The dial helpers build the error prefix, pick the error of an ended
 * context, and turn its deadline into a bounded millisecond wait for each system's dialTCP4.
 */
#include "platform/dial.hpp"

#include <chrono>
#include <utility>

namespace kestrova::platform {

// The handle is a file descriptor or a SOCKET; either way -1 means none, and close() is
// each system's own.
TcpConnection::TcpConnection(TcpConnection&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)) {}

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
  if (this != &other) {
    // Closes the handle held before, so overwriting a connection does not leak its socket.
    close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

namespace dial {

std::string errorPrefix(const support::IPv4Endpoint& address) {
  return "dial tcp4 " + address.text() + ": ";
}

support::Error ended(const support::Context& ctx, const std::string& prefix) {
  if (ctx.deadlineExceeded()) {
    return support::Error(prefix + "i/o timeout", support::ErrorKind::deadlineExceeded);
  }
  return support::Error(prefix + "operation was canceled", support::ErrorKind::canceled);
}

std::optional<std::uint32_t> millisLeft(const support::Context& ctx) {
  auto deadline = ctx.deadline();
  if (!deadline) return std::nullopt;
  auto left = *deadline - support::Clock::now();
  if (left <= support::Clock::duration::zero()) return 0;
  // Rounding up keeps a wait from ending before the deadline: 0.2 ms left gives 1, not 0.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1'000'000'000 ? 1'000'000'000u : static_cast<std::uint32_t>(ms);
}

}  // namespace dial
}  // namespace kestrova::platform
