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
    close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

namespace dial {

std::string errorPrefix(std::string_view address) {
  return "dial tcp4 " + std::string(address) + ": ";
}

support::Result<HostPort> splitHostPort(std::string_view address, const std::string& prefix) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return support::fail(prefix + "missing port in address");
  HostPort out{std::string(address.substr(0, colon)), std::nullopt};
  std::string_view text = address.substr(colon + 1);
  if (text.empty() || text.size() > 5) return out;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return out;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value <= 65535) out.port = static_cast<std::uint16_t>(value);
  return out;
}

support::Error ended(const support::Context& ctx, const std::string& prefix) {
  return support::Error(prefix +
                        (ctx.deadlineExceeded() ? "i/o timeout" : "operation was canceled"));
}

std::optional<std::uint32_t> millisLeft(const support::Context& ctx) {
  auto deadline = ctx.deadline();
  if (!deadline) return std::nullopt;
  auto left = *deadline - support::Clock::now();
  if (left <= support::Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1'000'000'000 ? 1'000'000'000u : static_cast<std::uint32_t>(ms);
}

}  // namespace dial
}  // namespace kestrova::platform
