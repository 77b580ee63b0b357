// clang-format off
// windows.h (through win32.hpp) must come before shlobj.h.
#include "platform/win32.hpp"
#include <shlobj.h>
// clang-format on

#include "platform/user.hpp"

namespace kestrova::platform {

std::string loginName() {
  wchar_t buf[257];
  DWORD n = sizeof buf / sizeof buf[0];
  if (!::GetUserNameW(buf, &n) || n == 0) return {};
  // n counts the terminating null.
  return win::narrow(std::wstring_view(buf, n - 1));
}

std::string hostName() {
  wchar_t buf[256];
  DWORD n = sizeof buf / sizeof buf[0];
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return {};
  return win::narrow(std::wstring_view(buf, n));
}

std::optional<std::string> userHomeFolder() {
  wchar_t path[MAX_PATH];
  if (FAILED(::SHGetFolderPathW(nullptr, CSIDL_PROFILE, nullptr, 0, path)) || path[0] == L'\0') {
    return std::nullopt;
  }
  return win::narrow(path);
}

}  // namespace kestrova::platform
