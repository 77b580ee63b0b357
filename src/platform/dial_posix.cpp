/*
 * Dials IPv4 TCP on POSIX with a non-blocking connect, then polls both the socket and a pipe that
 * the context's onDone callback writes to. Cancellation wakes that wait at once, and the deadline
 * bounds the poll timeout. A finished connect is read from SO_ERROR. The socket then goes back to
 * blocking before its descriptor moves into the TcpConnection.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>

#include "platform/dial.hpp"
#include "platform/fd_posix.hpp"
#include "platform/system_error.hpp"

namespace kestrova::platform {
namespace {


// Reads the flags first and changes only O_NONBLOCK, so other status flags stay as they were.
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
    // With a non-blocking write end, a full pipe makes the callback's write fail instead of
    // stalling it; one unread byte is already enough to wake poll.
    if (!setNonBlocking(fd, true) || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return false;
  }
  return true;
}

// Milliseconds until the context's deadline; -1 (no limit) when it has none.
int pollTimeout(const support::Context& ctx) {
  auto ms = dial::millisLeft(ctx);
  return ms ? static_cast<int>(*ms) : -1;
}

}  // namespace

void TcpConnection::close() {
  if (handle_ >= 0) ::close(static_cast<int>(std::exchange(handle_, -1)));
}

support::Result<TcpConnection> dialTCP4(const support::Context& ctx,
                                        const support::IPv4Endpoint& address) {
  std::string prefix = dial::errorPrefix(address);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  std::memcpy(&target.sin_addr, address.address.data(), 4);
  target.sin_port = htons(address.port);

  auto ended = [&] { return support::fail(dial::ended(ctx, prefix)); };
  if (ctx.done()) return ended();

  Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return support::fail(prefix + "socket: " + errnoText(errno));
  if (!setNonBlocking(sock.get(), true))
    return support::fail(prefix + "fcntl: " + errnoText(errno));

  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    // EINTR leaves the connect running in the background, so it is waited on like EINPROGRESS.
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
      // The timeout is recomputed each round, so a retry after EINTR still ends at the deadline.
      int n = ::poll(fds, 2, pollTimeout(ctx));
      if (n < 0) {
        if (errno == EINTR) continue;
        return support::fail(prefix + "poll: " + errnoText(errno));
      }
      // Any event on the socket (writable, error or hangup) means the connect finished; SO_ERROR
      // below tells which.
      if (fds[0].revents != 0) break;
      if (ctx.done()) return ended();
      // The deadline passed a moment before the timer thread got to end the context.
      if (n == 0)
        return support::fail(prefix + "i/o timeout", support::ErrorKind::deadlineExceeded);
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return support::fail(prefix + "connect: " + errnoText(err));
  }
  // Back to blocking for whoever reads and writes the connection.
  if (!setNonBlocking(sock.get(), false))
    return support::fail(prefix + "fcntl: " + errnoText(errno));
  return TcpConnection(sock.release());
}

}  // namespace kestrova::platform
