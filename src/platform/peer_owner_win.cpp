// winsock2 before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>
// iphlpapi after winsock2.
#include <iphlpapi.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/peer_owner.hpp"
#include "platform/win32.hpp"

namespace kestrova::platform {

namespace {

std::optional<TcpEnd> endOf(const sockaddr_storage& sa) {
  TcpEnd end;
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    std::memcpy(end.address.data(), &in.sin_addr, 4);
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

// The system's table of TCP connections with their owning processes, for one family.
support::Result<std::vector<unsigned char>> ownerTable(ULONG family) {
  std::vector<unsigned char> table;
  DWORD size = 0;
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD rc = ::GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, family,
                                     TCP_TABLE_OWNER_PID_ALL, 0);
    if (rc == NO_ERROR) return table;
    // The table grows between the two calls when connections come and go.
    if (rc != ERROR_INSUFFICIENT_BUFFER) {
      return support::fail("GetExtendedTcpTable: " + win::errorText(rc));
    }
    table.assign(size + 4096, 0);
    size = static_cast<DWORD>(table.size());
  }
  return support::fail("GetExtendedTcpTable: the table keeps growing");
}

// The owning process of the connection whose own end is local and other end remote;
// 0 when the table names no process for it.
support::Result<DWORD> owningProcess(const TcpEnd& local, const TcpEnd& remote) {
  auto bytes = ownerTable(local.v6 ? AF_INET6 : AF_INET);
  if (!bytes) return std::unexpected(bytes.error());
  if (!local.v6) {
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(bytes->data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const auto& row = table->table[i];
      if (std::memcmp(&row.dwLocalAddr, local.address.data(), 4) == 0 &&
          ntohs(static_cast<u_short>(row.dwLocalPort)) == local.port &&
          std::memcmp(&row.dwRemoteAddr, remote.address.data(), 4) == 0 &&
          ntohs(static_cast<u_short>(row.dwRemotePort)) == remote.port) {
        return row.dwOwningPid;
      }
    }
  } else {
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(bytes->data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const auto& row = table->table[i];
      if (std::memcmp(row.ucLocalAddr, local.address.data(), 16) == 0 &&
          ntohs(static_cast<u_short>(row.dwLocalPort)) == local.port &&
          std::memcmp(row.ucRemoteAddr, remote.address.data(), 16) == 0 &&
          ntohs(static_cast<u_short>(row.dwRemotePort)) == remote.port) {
        return row.dwOwningPid;
      }
    }
  }
  return support::fail("the system's TCP table has no row for the other end of the connection");
}

// The user SID in a process's token, copied out.
support::Result<std::vector<unsigned char>> tokenUser(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw))
    return support::fail("OpenProcessToken: " + win::errorText(::GetLastError()));
  win::Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return support::fail("GetTokenInformation: " + win::errorText(::GetLastError()));
  std::vector<unsigned char> info(size);
  if (!::GetTokenInformation(token.get(), TokenUser, info.data(), size, &size))
    return support::fail("GetTokenInformation: " + win::errorText(::GetLastError()));
  return info;
}

// Wine's ntdll names itself; Windows' never does, so nothing outside this process can
// make the bridge on Windows take the branch below.
bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

// A file of the Unix side (/proc/net/tcp), read through Wine's name for it.
support::Result<std::string> readUnixFile(const char* unixPath) {
  using DosName = WCHAR*(CDECL*)(const char*);
  auto dosName = reinterpret_cast<DosName>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
  if (!dosName) return support::fail("wine_get_dos_file_name is missing");
  WCHAR* name = dosName(unixPath);
  if (!name) return support::fail(std::string("no Windows name for ") + unixPath);
  win::Handle file(::CreateFileW(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
  ::HeapFree(::GetProcessHeap(), 0, name);
  if (!file.valid())
    return support::fail(std::string("open ") + unixPath + ": " + win::errorText(::GetLastError()));
  std::string text;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buf, sizeof buf, &n, nullptr))
      return support::fail(std::string("read ") + unixPath + ": " +
                           win::errorText(::GetLastError()));
    if (n == 0) break;
    text.append(buf, n);
  }
  return text;
}

// Under Wine the TCP table names no owning process for any connection (Wine 8 gives 0
// for all of them, our own included), and a Linux program on the other end would have no
// Windows process anyway. Wine runs on Linux, so the bridge asks Linux's own table, as the
// Linux build does: the uid owning the peer's socket against the uid owning our end of
// the same connection, which is this process's.
support::Result<bool> peerIsOurUnixUser(const TcpEnd& ours, const TcpEnd& theirs) {
  auto table = readUnixFile(ours.v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
  if (!table) return std::unexpected(table.error());
  auto ourUid = tcpTableOwner(*table, ours, theirs);
  auto theirUid = tcpTableOwner(*table, theirs, ours);
  if (!ourUid || !theirUid)
    return support::fail("no process holds the other end of the connection");
  return *ourUid == *theirUid;
}

}  // namespace

support::Result<bool> peerIsOurUser(long long socket) {
  auto s = static_cast<SOCKET>(socket);
  sockaddr_storage self{}, peer{};
  int len = sizeof self;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&self), &len) != 0)
    return support::fail("getsockname: " + win::errorText(::WSAGetLastError()));
  len = sizeof peer;
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len) != 0)
    return support::fail("getpeername: " + win::errorText(::WSAGetLastError()));
  auto ours = endOf(self);
  auto theirs = endOf(peer);
  if (!ours || !theirs) return support::fail("the connection is not TCP over IP");

  // Wine's table is no help (see peerIsOurUnixUser), and under Wine it can be missing
  // altogether: the driver behind it comes up with the prefix's services, and a bridge that
  // is the prefix's first program can be asked before that ("File not found").
  if (underWine()) return peerIsOurUnixUser(*ours, *theirs);

  auto pid = owningProcess(*theirs, *ours);
  if (!pid) return std::unexpected(pid.error());
  // Process 0 is no process: the row of a connection in TIME_WAIT, whose owner is gone, and
  // that peer is refused.
  if (*pid == 0) return support::fail("no process holds the other end of the connection");
  if (*pid == ::GetCurrentProcessId()) return true;

  // A process of another user normally refuses even this least of rights: that is a
  // failure to look, and the caller refuses the peer.
  win::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid));
  if (!process.valid()) return support::fail("OpenProcess: " + win::errorText(::GetLastError()));
  auto theirUser = tokenUser(process.get());
  if (!theirUser) return std::unexpected(theirUser.error());
  auto ourUser = tokenUser(::GetCurrentProcess());
  if (!ourUser) return std::unexpected(ourUser.error());
  if (!::EqualSid(reinterpret_cast<TOKEN_USER*>(theirUser->data())->User.Sid,
                  reinterpret_cast<TOKEN_USER*>(ourUser->data())->User.Sid))
    return false;
  // The process could have ended between the table and OpenProcess, its number going to
  // a process of ours. While we hold the handle the number cannot be reused, so the row
  // still naming it means the process we looked at holds the peer's end.
  auto again = owningProcess(*theirs, *ours);
  if (!again || *again != *pid)
    return support::fail("the other end of the connection changed hands");
  return true;
}

}  // namespace kestrova::platform
