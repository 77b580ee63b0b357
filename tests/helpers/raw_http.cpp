/*
 * Gives tests a bare HTTP/1.1 client over a loopback socket, with a thin sys layer so the same
 * calls run on POSIX sockets and on Winsock. A RawConnection comes from open, optionally inside a
 * named Linux network namespace, and send writes to it. readResponse then reads one answer and
 * keeps any bytes past it in pending_ for the next call. request and buildRequest cover the common
 * case of one composed request and its single answer.
 */
#include "helpers/raw_http.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstring>
#include <thread>

// The few socket calls below, under their POSIX names on either system.
#ifdef _WIN32
constexpr int SOCK_CLOEXEC = 0;
constexpr int MSG_NOSIGNAL = 0;
constexpr int MSG_DONTWAIT = 0;  // only used after a poll that said data is there
constexpr int SHUT_WR = SD_SEND;
#endif
namespace sys {
#ifdef _WIN32
using ssize_t = long long;
using pollfd = WSAPOLLFD;
inline int poll(pollfd* fds, unsigned long n, int timeout) { return ::WSAPoll(fds, n, timeout); }
inline int close(int fd) { return ::closesocket(static_cast<SOCKET>(fd)); }
inline int socket(int af, int type, int protocol) {
  static const int started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  (void)started;
  SOCKET s = ::socket(af, type, protocol);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
inline int connect(int fd, const sockaddr* a, int len) {
  if (::connect(static_cast<SOCKET>(fd), a, len) == 0) return 0;
  // Maps the one Winsock error that connectSocket's retry loop looks for onto ECONNREFUSED, so a
  // server that is not listening yet is retried on Windows too. Every other failure becomes EIO
  // and ends the loop.
  errno = ::WSAGetLastError() == WSAECONNREFUSED ? ECONNREFUSED : EIO;
  return -1;
}
inline ssize_t send(int fd, const char* p, std::size_t n, int) {
  return ::send(static_cast<SOCKET>(fd), p, static_cast<int>(n), 0);
}
inline ssize_t recv(int fd, char* p, std::size_t n, int) {
  return ::recv(static_cast<SOCKET>(fd), p, static_cast<int>(n), 0);
}
inline int shutdown(int fd, int how) { return ::shutdown(static_cast<SOCKET>(fd), how); }
#else
using ::close;
using ::connect;
using ::poll;
using ::pollfd;
using ::recv;
using ::send;
using ::shutdown;
using ::socket;
using ::ssize_t;
#endif
}  // namespace sys

namespace kestrova::testing {

namespace {
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int connectSocket(unsigned short port, bool ipv6) {
  int family = ipv6 ? AF_INET6 : AF_INET;
  int fd = sys::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage storage{};
  int len;
  if (ipv6) {
    auto& addr = reinterpret_cast<sockaddr_in6&>(storage);
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    addr.sin6_addr = in6addr_loopback;
    len = sizeof addr;
  } else {
    auto& addr = reinterpret_cast<sockaddr_in&>(storage);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof addr;
  }
  // A refused connect means the server is not listening yet. The socket is closed, the thread
  // sleeps 20 ms and a fresh socket tries again, up to 100 times, which gives a server about two
  // seconds to start. Any other error ends the loop at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (sys::connect(fd, reinterpret_cast<sockaddr*>(&storage), len) == 0) return fd;
    if (errno != ECONNREFUSED) break;
    sys::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fd = sys::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  sys::close(fd);
  return -1;
}
}  // namespace

std::optional<std::string> RawResponse::header(const std::string& name) const {
  std::string want = lower(name) + ":";
  std::size_t pos = head.find("\r\n");
  // pos starts at the end of the status line, so headers are scanned one CRLF-delimited line at a
  // time, and the first match wins. The last line has no CRLF after it: find gives npos, substr
  // takes the rest and the loop ends. For a head of "HTTP/1.1 200 OK\r\nContent-Length: 5" the
  // line matches "content-length:" and yields "5" once the leading spaces are erased.
  while (pos != std::string::npos && pos + 2 < head.size()) {
    std::size_t end = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, end - pos - 2);
    if (lower(line).rfind(want, 0) == 0) {
      std::string v = line.substr(want.size());
      v.erase(0, v.find_first_not_of(' '));
      return v;
    }
    pos = end;
  }
  return std::nullopt;
}

RawConnection RawConnection::open(unsigned short port, const std::string& netns, bool ipv6) {
  if (netns.empty()) return RawConnection(connectSocket(port, ipv6));
#ifdef _WIN32
  return RawConnection(-1);  // network namespaces are Linux's
#else
  // A socket belongs to the namespace of the thread that created it, so a short-lived
  // thread enters the namespace, connects, and hands the socket back.
  int result = -1;
  // The calling thread's own namespace is never changed. If the namespace file cannot be opened or
  // setns fails, result stays -1 and the returned connection is not valid.
  std::thread([&] {
    std::string path = "/var/run/netns/" + netns;
    int ns = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) return;
    if (::setns(ns, CLONE_NEWNET) == 0) result = connectSocket(port, ipv6);
    ::close(ns);
  }).join();
  return RawConnection(result);
#endif
}

RawConnection::~RawConnection() { close(); }

void RawConnection::close() {
  // std::exchange marks the connection closed before the socket is released, so a second close, or
  // the destructor running after close, does nothing.
  if (fd_ >= 0) sys::close(std::exchange(fd_, -1));
}

void RawConnection::shutdownWrite() {
  if (fd_ >= 0) sys::shutdown(fd_, SHUT_WR);
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    sys::ssize_t n = sys::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // send may take only part of the bytes, so the loop skips past what was taken and goes on;
    // zero or an error gives false.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<RawResponse> RawConnection::readResponse(std::chrono::milliseconds timeout,
                                                       bool headOnly) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string& buf = pending_;
  // Every fill works against the one deadline set for the whole call, so the timeout bounds the
  // entire response rather than each read. fill returns false on timeout, end of stream or error,
  // and otherwise appends up to 64 KiB.
  auto fill = [&]() -> bool {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    sys::pollfd p{fd_, POLLIN, 0};
    if (sys::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[65536];
    sys::ssize_t n = sys::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  };
  for (;;) {
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    RawResponse r;
    r.head = buf.substr(0, end);
    buf.erase(0, end + 4);
    // The three characters after "HTTP/1.1 " are the status code, e.g. "200" from "HTTP/1.1 200
    // OK". The head excludes the blank line, and erasing end + 4 drops that line from the buffer.
    r.status = std::atoi(r.head.substr(9, 3).c_str());
    if (r.status == 100 && !headOnly) continue;  // an interim answer; the real one follows
    auto length = r.header("Content-Length");
    if (headOnly) return r;
    if (length) {
      std::size_t want = std::stoul(*length);
      // Reads until the declared length is buffered or fill gives up, so the body may come back
      // shorter than Content-Length. Bytes beyond it stay in pending_ as the start of the next
      // response.
      while (buf.size() < want && fill()) {
      }
      r.body = buf.substr(0, std::min(want, buf.size()));
      buf.erase(0, r.body.size());
    } else {
      while (fill()) {
      }
      r.body = std::move(buf);
      buf.clear();
    }
    return r;
  }
}

bool RawConnection::closedWithin(std::chrono::milliseconds timeout) {
  sys::pollfd p{fd_, POLLIN, 0};
  // Nothing readable within the timeout counts as still open. If the socket is readable and recv
  // gives 0 or an error, it counts as closed; data that arrives instead is dropped, not added to
  // pending_.
  if (sys::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char tmp[4096];
  sys::ssize_t n = sys::recv(fd_, tmp, sizeof tmp, MSG_DONTWAIT);
  return n <= 0;
}

std::optional<RawResponse> request(unsigned short port, const std::string& bytes,
                                   const std::string& netns, bool headOnly) {
  auto c = RawConnection::open(port, netns);
  if (!c.valid() || !c.send(bytes)) return std::nullopt;
  return c.readResponse(std::chrono::seconds(15), headOnly);
}

std::string buildRequest(const std::string& method, const std::string& target,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         const std::string& body, const std::string& host) {
  std::string out = method + " " + target + " HTTP/1.1\r\n";
  if (!host.empty()) out += "Host: " + host + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  if (!body.empty() || method == "POST")
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n" + body;
  return out;
}

}  // namespace kestrova::testing
