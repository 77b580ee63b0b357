#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <utility>

#include "platform/dial.hpp"
#include "platform/system_error.hpp"

namespace kestrova::platform {
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

bool setNonBlocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

// The pipe a context's end is signalled through, so the wait below needs no polling loop.
bool makeWakePipe(Fd& readEnd, Fd& writeEnd) {
  int p[2];
  if (::pipe(p) != 0) return false;
  readEnd.reset(p[0]);
  writeEnd.reset(p[1]);
  for (int fd : p) {
    if (!setNonBlocking(fd, true) || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return false;
  }
  return true;
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Milliseconds until the context's deadline, rounded up; -1 when it has none.
int pollTimeout(const support::Context& ctx) {
  auto deadline = ctx.deadline();
  if (!deadline) return -1;
  auto left = *deadline - support::Clock::now();
  if (left <= support::Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

}  // namespace

TcpConnection::TcpConnection(TcpConnection&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)) {}

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

void TcpConnection::close() {
  if (handle_ >= 0) ::close(static_cast<int>(std::exchange(handle_, -1)));
}

support::Result<TcpConnection> dialTCP4(const support::Context& ctx, std::string_view address) {
  std::string prefix = "dial tcp4 " + std::string(address) + ": ";
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return support::fail(prefix + "missing port in address");
  std::string host(address.substr(0, colon));
  auto port = parsePort(address.substr(colon + 1));
  sockaddr_in target{};
  target.sin_family = AF_INET;
  if (!port || ::inet_pton(AF_INET, host.c_str(), &target.sin_addr) != 1) {
    return support::fail(prefix + "not an IPv4 address and port");
  }
  target.sin_port = htons(*port);

  auto ended = [&] {
    return support::fail(prefix +
                         (ctx.deadlineExceeded() ? "i/o timeout" : "operation was canceled"));
  };
  if (ctx.done()) return ended();

  Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return support::fail(prefix + "socket: " + errnoText(errno));
  if (!setNonBlocking(sock.get(), true))
    return support::fail(prefix + "fcntl: " + errnoText(errno));

  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      return support::fail(prefix + "connect: " + errnoText(errno));
    }
    Fd wakeRead, wakeWrite;
    if (!makeWakePipe(wakeRead, wakeWrite))
      return support::fail(prefix + "pipe: " + errnoText(errno));
    // Declared after the pipe, so it is unregistered (waiting out a running callback)
    // before the pipe is closed.
    support::OnDoneHandle wake = ctx.onDone([fd = wakeWrite.get()] {
      char b = 1;
      [[maybe_unused]] auto n = ::write(fd, &b, 1);
    });
    for (;;) {
      pollfd fds[2] = {{sock.get(), POLLOUT, 0}, {wakeRead.get(), POLLIN, 0}};
      int n = ::poll(fds, 2, pollTimeout(ctx));
      if (n < 0) {
        if (errno == EINTR) continue;
        return support::fail(prefix + "poll: " + errnoText(errno));
      }
      if (fds[0].revents != 0) break;
      if (ctx.done()) return ended();
      // The deadline passed a moment before the timer thread got to end the context.
      if (n == 0) return support::fail(prefix + "i/o timeout");
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return support::fail(prefix + "connect: " + errnoText(err));
  }
  if (!setNonBlocking(sock.get(), false))
    return support::fail(prefix + "fcntl: " + errnoText(errno));
  return TcpConnection(sock.release());
}

}  // namespace kestrova::platform
