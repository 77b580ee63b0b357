#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "support/error.hpp"

namespace kestrova::platform {

// Whether the other end of an accepted loopback TCP connection belongs to the user this
// program runs as. socket is the system's socket (an int or a SOCKET) of our end.
//
// Linux: the owner uid of the peer's socket, found by its address pair in /proc/net/tcp
// (tcp6 for IPv6), against our effective uid. Windows: the process owning the peer's end
// in the system's TCP table (GetExtendedTcpTable), and that process's token user against
// ours. An error when the system cannot tell (no such socket, a socket no process holds
// any more, a process we may not look at); the caller refuses the peer then.
support::Result<bool> peerIsOurUser(long long socket);

// One end of a TCP connection: the address in network byte order (the first 4 bytes for
// IPv4) and the port.
struct TcpEnd {
  bool v6 = false;
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
  friend bool operator==(const TcpEnd&, const TcpEnd&) = default;
};

// Reads the text of /proc/net/tcp or /proc/net/tcp6 (as the host that wrote it prints
// addresses) and gives the uid owning the socket whose own end is local and whose other
// end is remote. Rows of a socket no process holds (inode 0: TIME_WAIT, orphans, whose
// uid reads 0) do not count. nullopt when no row matches.
std::optional<std::uint32_t> tcpTableOwner(std::string_view table, const TcpEnd& local,
                                           const TcpEnd& remote);

}  // namespace kestrova::platform
