/*
 * Decides on Linux whether the peer of an accepted TCP socket runs as this process's effective
 * user. peerIsOurUser reads both ends of the socket, turns them into TcpEnd values with endOf,
 * loads the kernel's TCP table for that address family with readProcFile, and asks tcpTableOwner
 * for the uid of the peer's socket. A failure at any step comes back as an error, never as a yes
 * or no.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/peer_owner.hpp"
#include "platform/system_error.hpp"

namespace kestrova::platform {

namespace {

std::optional<TcpEnd> endOf(const sockaddr_storage& sa) {
  TcpEnd end;
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    std::memcpy(end.address.data(), &in.sin_addr, 4);
    // Only the port is converted to host order; the address stays in network order, as TcpEnd
    // expects.
    end.port = ntohs(in.sin_port);
    return end;
  }
  if (sa.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    end.v6 = true;
    std::memcpy(end.address.data(), &in6.sin6_addr, 16);
    end.port = ntohs(in6.sin6_port);
    return end;
  }
  return std::nullopt;
}

support::Result<std::string> readProcFile(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return support::fail(std::string("open ") + path + ": " + errnoText(errno));
  std::string text;
  char buf[65536];
  for (;;) {
    // The file is read until read returns 0, with EINTR retried, because the table's length is not
    // known beforehand.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return support::fail(std::string("read ") + path + ": " + errnoText(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

support::Result<bool> peerIsOurUser(long long socket) {
  int fd = static_cast<int>(socket);
  sockaddr_storage self{}, peer{};
  socklen_t len = sizeof self;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0)
    return support::fail("getsockname: " + errnoText(errno));
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0)
    return support::fail("getpeername: " + errnoText(errno));
  auto ours = endOf(self);
  auto theirs = endOf(peer);
  // A socket of any family other than IPv4 or IPv6, such as a Unix-domain one, has no row in these
  // tables.
  if (!ours || !theirs) return support::fail("the connection is not TCP over IP");
  // The table of this process's network namespace, which is where its peers are.
  auto table = readProcFile(ours->v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
  if (!table) return std::unexpected(table.error());
  // The peer's socket: its own end is our remote one, its other end ours.
  auto uid = tcpTableOwner(*table, *theirs, *ours);
  if (!uid) return support::fail("no process holds the other end of the connection");
  // The comparison uses the effective uid, so a process running with a changed effective uid is
  // matched against that user.
  return *uid == static_cast<std::uint32_t>(::geteuid());
}

}  // namespace kestrova::platform
