// winsock2 before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "platform/dial.hpp"
#include "platform/win32.hpp"

namespace kestrova::platform {

// Winsock needs one start per process; it is never cleaned up, as sockets may be in use
// until the process ends.
int win::startWinsock() {
  static int rc = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return rc;
}

namespace {

class Socket {
 public:
  explicit Socket(SOCKET s) : s_(s) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
  }
  SOCKET get() const { return s_; }
  SOCKET release() { return std::exchange(s_, INVALID_SOCKET); }

 private:
  SOCKET s_;
};

// Milliseconds until the context's deadline; INFINITE when it has none.
DWORD waitMillis(const support::Context& ctx) {
  auto ms = dial::millisLeft(ctx);
  return ms ? static_cast<DWORD>(*ms) : INFINITE;
}

}  // namespace

void TcpConnection::close() {
  if (handle_ >= 0) ::closesocket(static_cast<SOCKET>(std::exchange(handle_, -1)));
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
  if (int rc = win::startWinsock(); rc != 0)
    return support::fail(prefix + "wsastartup: " + win::errorText(rc));

  Socket sock(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                           WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (sock.get() == INVALID_SOCKET) {
    return support::fail(prefix + "socket: " + win::errorText(::WSAGetLastError()));
  }
  // The event turns on when the connection attempt ends; selecting it also makes the
  // socket non-blocking. A second event wakes the wait when the context ends.
  win::Handle connected(::WSACreateEvent());
  win::Handle wake(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!connected.valid() || !wake.valid()) {
    return support::fail(prefix + "event: " + win::errorText(::GetLastError()));
  }
  if (::WSAEventSelect(sock.get(), connected.get(), FD_CONNECT) != 0) {
    return support::fail(prefix + "wsaeventselect: " + win::errorText(::WSAGetLastError()));
  }
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    int err = ::WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return support::fail(prefix + "connectex: " + win::errorText(err));
    support::OnDoneHandle onEnd = ctx.onDone([h = wake.get()] { ::SetEvent(h); });
    HANDLE waits[2] = {connected.get(), wake.get()};
    DWORD which = ::WaitForMultipleObjects(2, waits, FALSE, waitMillis(ctx));
    if (which == WAIT_OBJECT_0 + 1) return ended();
    // The deadline passed a moment before the timer thread got to end the context.
    if (which == WAIT_TIMEOUT) {
      return support::fail(prefix + "i/o timeout", support::ErrorKind::deadlineExceeded);
    }
    if (which != WAIT_OBJECT_0)
      return support::fail(prefix + "wait: " + win::errorText(::GetLastError()));
    WSANETWORKEVENTS events{};
    if (::WSAEnumNetworkEvents(sock.get(), connected.get(), &events) != 0) {
      return support::fail(prefix + "connectex: " + win::errorText(::WSAGetLastError()));
    }
    if (events.lNetworkEvents & FD_CONNECT) {
      if (int e = events.iErrorCode[FD_CONNECT_BIT]; e != 0) {
        return support::fail(prefix + "connectex: " + win::errorText(static_cast<DWORD>(e)));
      }
    }
  }
  // Back to a plain blocking socket for whoever uses the connection.
  ::WSAEventSelect(sock.get(), nullptr, 0);
  u_long blocking = 0;
  ::ioctlsocket(sock.get(), FIONBIO, &blocking);
  return TcpConnection(static_cast<long long>(sock.release()));
}

}  // namespace kestrova::platform
