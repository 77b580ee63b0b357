// clang-format off
// windows.h (through win32.hpp) and winsock2.h must come before the headers that need them.
#include "platform/win32.hpp"
#include <aclapi.h>
#include <bcrypt.h>
// clang-format on

#include <algorithm>
#include <filesystem>

#include "platform/files.hpp"

namespace kestrova::platform {

namespace {

constexpr char kRandomAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";

// Ten characters of the random part of a unique name, from the system's random source
// so that nobody can guess the next workspace's name.
std::string randomSuffix() {
  unsigned char bytes[10];
  if (::BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0) {
    // Only the collision check below then keeps names apart.
    unsigned long long t =
        ::GetTickCount64() ^ (static_cast<unsigned long long>(::GetCurrentProcessId()) << 32);
    for (auto& b : bytes) {
      t = t * 6364136223846793005ULL + 1442695040888963407ULL;
      b = static_cast<unsigned char>(t >> 56);
    }
  }
  std::string out;
  for (unsigned char b : bytes) out += kRandomAlphabet[b % (sizeof kRandomAlphabet - 1)];
  return out;
}

// A file system failure as an error; a full disk is a kind of its own, which a person can
// do something about.
support::Error failure(std::string_view op, const std::string& path, DWORD err) {
  bool full = err == ERROR_DISK_FULL || err == ERROR_HANDLE_DISK_FULL;
  return support::Error(std::string(op) + " " + path + ": " + win::errorText(err),
                        full ? support::ErrorKind::diskFull : support::ErrorKind::system);
}

// Opens path itself, a link as the link, for its attributes, owner and final path.
win::Handle openEntry(const std::wstring& path) {
  return win::Handle(
      ::CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// Where the object behind a handle really is, as the system resolves it; empty when it
// cannot tell.
std::wstring finalPath(HANDLE h) {
  std::wstring buf(512, L'\0');
  for (;;) {
    DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(n + 1);
  }
}

// True when the entry `name` of the folder whose final path is parentFinal, open as h, is
// a folder in its own right: a directory, no reparse point, and found where it is named.
// The last test catches a link the attributes do not show: Wine presents a POSIX link to a
// folder as a plain folder, whose final path is its target's.
bool isPlainDir(HANDLE h, const std::wstring& parentFinal, std::wstring_view name) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return false;
  DWORD attrs = info.dwFileAttributes;
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY) || (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  if (parentFinal.empty()) return false;
  std::wstring expected = parentFinal + L"\\" + std::wstring(name);
  std::wstring actual = finalPath(h);
  return ::CompareStringOrdinal(actual.data(), static_cast<int>(actual.size()), expected.data(),
                                static_cast<int>(expected.size()), TRUE) == CSTR_EQUAL;
}

// Removes a link where a folder would be, as the link.
void removeLink(const std::wstring& path) {
  if (!::RemoveDirectoryW(path.c_str())) ::DeleteFileW(path.c_str());
}

// Removes a folder's content, then the folder. Links to folders (junctions, symbolic
// links, and what Wine shows of a POSIX link) are removed as links: nothing outside the
// tree is ever touched.
void removeTree(const std::wstring& path) {
  std::wstring here;
  {
    win::Handle self = openEntry(path);
    if (self.valid()) here = finalPath(self.get());
  }
  WIN32_FIND_DATAW data;
  HANDLE h = ::FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &data,
                                FindExSearchNameMatch, nullptr, 0);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      std::wstring_view name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring child = path + L"\\" + std::wstring(name);
      DWORD attrs = data.dwFileAttributes;
      if (attrs & FILE_ATTRIBUTE_READONLY) {
        ::SetFileAttributesW(child.c_str(), attrs & ~DWORD{FILE_ATTRIBUTE_READONLY});
      }
      if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
        bool plain = false;
        if (!(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
          win::Handle entry = openEntry(child);
          plain = entry.valid() && isPlainDir(entry.get(), here, name);
        }
        if (plain) {
          removeTree(child);
        } else {
          removeLink(child);
        }
      } else {
        ::DeleteFileW(child.c_str());
      }
    } while (::FindNextFileW(h, &data));
    ::FindClose(h);
  }
  ::RemoveDirectoryW(path.c_str());
}

}  // namespace

std::string tempDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
  std::wstring dir = (n > 0 && n <= MAX_PATH + 1) ? std::wstring(buf, n) : L"C:\\Windows\\Temp";
  std::wstring cleaned = std::filesystem::path(dir).lexically_normal().native();
  // "C:\Temp\" loses its last backslash; the root "C:\" keeps it.
  while (cleaned.size() > 3 && (cleaned.back() == L'\\' || cleaned.back() == L'/'))
    cleaned.pop_back();
  return win::narrow(cleaned);
}

support::Result<std::string> makeUniqueDir(const std::string& dir, const std::string& prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = joinPath(dir, prefix + randomSuffix());
    // The temporary folder already belongs to its user; the new folder inherits that.
    if (::CreateDirectoryW(win::widen(path).c_str(), nullptr)) return path;
    DWORD err = ::GetLastError();
    if (err == ERROR_ALREADY_EXISTS) continue;
    return support::fail(failure("mkdir", joinPath(dir, prefix + "*"), err));
  }
  return support::fail(failure("mkdir", joinPath(dir, prefix + "*"), ERROR_ALREADY_EXISTS));
}

support::Status makePrivate(const std::string& path) {
  // Windows has no mode bits; what is left of 0700 is that the owner may write.
  std::wstring w = win::widen(path);
  DWORD attrs = ::GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES)
    return support::fail(failure("chmod", path, ::GetLastError()));
  if ((attrs & FILE_ATTRIBUTE_READONLY) &&
      !::SetFileAttributesW(w.c_str(), attrs & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
    return support::fail(failure("chmod", path, ::GetLastError()));
  }
  return {};
}

void removeAll(const std::string& path) {
  std::wstring w = win::widen(path);
  while (w.size() > 3 && (w.back() == L'\\' || w.back() == L'/')) w.pop_back();
  DWORD attrs = ::GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return;
  if (attrs & FILE_ATTRIBUTE_READONLY) {
    ::SetFileAttributesW(w.c_str(), attrs & ~DWORD{FILE_ATTRIBUTE_READONLY});
  }
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    ::DeleteFileW(w.c_str());
  } else if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
    ::RemoveDirectoryW(w.c_str());
  } else {
    removeTree(w);
  }
}

namespace {

// The SID a token holds for `which` (TokenUser or TokenOwner), or empty.
std::vector<unsigned char> tokenSid(HANDLE token, TOKEN_INFORMATION_CLASS which) {
  DWORD size = 0;
  ::GetTokenInformation(token, which, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<unsigned char> buf(size);
  if (!::GetTokenInformation(token, which, buf.data(), size, &size)) return {};
  PSID sid = which == TokenUser ? reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid
                                : reinterpret_cast<TOKEN_OWNER*>(buf.data())->Owner;
  if (sid == nullptr || !::IsValidSid(sid)) return {};
  auto bytes = static_cast<const unsigned char*>(sid);
  return std::vector<unsigned char>(bytes, bytes + ::GetLengthSid(sid));
}

// True when the object's owner is this process's user, or the owner it gives what it
// makes (the Administrators group, for a program run as administrator).
bool ownedByThisUser(HANDLE object) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        nullptr, nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  bool mine = false;
  HANDLE token = nullptr;
  if (owner != nullptr && ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    win::Handle held(token);
    for (auto which : {TokenUser, TokenOwner}) {
      auto sid = tokenSid(token, which);
      if (!sid.empty() && ::EqualSid(owner, sid.data())) mine = true;
    }
  }
  ::LocalFree(sd);
  return mine;
}

}  // namespace

bool removePrivateDir(const std::string& dir, const std::string& name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("\\/:") != std::string::npos) {
    return false;
  }
  std::wstring w = win::widen(joinPath(dir, name));
  {
    // The entry itself, never what a link or junction names.
    win::Handle parent = openEntry(win::widen(dir));
    win::Handle h = openEntry(w);
    if (!parent.valid() || !h.valid()) return false;
    if (!isPlainDir(h.get(), finalPath(parent.get()), win::widen(name))) return false;
    if (!ownedByThisUser(h.get())) return false;
  }
  // The temporary folder is the user's own on Windows: nobody else can swap the entry
  // between the check and the removal, and removeTree removes links inside as links.
  removeTree(w);
  return ::GetFileAttributesW(w.c_str()) == INVALID_FILE_ATTRIBUTES;
}

std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '\\' || a.back() == '/') return a + b;
  return a + "\\" + b;
}

namespace {

HANDLE nativeOf(long long h) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(h)); }

support::Result<long long> openFile(const std::string& path, DWORD access, DWORD disposition) {
  // Not inheritable: a child process never gets one of these.
  HANDLE h = ::CreateFileW(win::widen(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return support::fail(failure("open", path, ::GetLastError()));
  return static_cast<long long>(reinterpret_cast<intptr_t>(h));
}

}  // namespace

support::Result<File> File::createExclusive(const std::string& path) {
  auto h = openFile(path, GENERIC_WRITE, CREATE_NEW);
  if (!h) return std::unexpected(h.error());
  return File(*h, path);
}

support::Result<File> File::openTruncate(const std::string& path) {
  auto h = openFile(path, GENERIC_WRITE, TRUNCATE_EXISTING);
  if (!h) return std::unexpected(h.error());
  return File(*h, path);
}

support::Result<File> File::openRead(const std::string& path) {
  auto h = openFile(path, GENERIC_READ, OPEN_EXISTING);
  if (!h) return std::unexpected(h.error());
  return File(*h, path);
}

support::Result<std::size_t> File::read(std::span<char> buf) {
  DWORD n = 0;
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1u << 30));
  if (!::ReadFile(nativeOf(handle_), buf.data(), want, &n, nullptr)) {
    DWORD err = ::GetLastError();
    if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) return std::size_t{0};
    return support::fail(failure("read", path_, err));
  }
  return static_cast<std::size_t>(n);
}

support::Result<std::size_t> File::readAt(std::uint64_t offset, std::span<char> buf) const {
  // On a handle opened for synchronous reads, the OVERLAPPED offset says where this read
  // starts and the call still waits for it; it moves the handle's position as a side
  // effect, which read() callers of the same File would notice, so one File serves one
  // kind of reading.
  std::size_t done = 0;
  while (done < buf.size()) {
    OVERLAPPED at{};
    std::uint64_t where = offset + done;
    at.Offset = static_cast<DWORD>(where & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(where >> 32);
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size() - done, 1u << 30));
    if (!::ReadFile(nativeOf(handle_), buf.data() + done, want, &n, &at)) {
      DWORD err = ::GetLastError();
      if (err == ERROR_HANDLE_EOF) break;
      return support::fail(failure("read", path_, err));
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

support::Result<std::uint64_t> File::size() const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(nativeOf(handle_), &size)) {
    return support::fail(failure("stat", path_, ::GetLastError()));
  }
  return static_cast<std::uint64_t>(size.QuadPart);
}

support::Result<std::size_t> File::write(std::span<const char> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    if (!::WriteFile(nativeOf(handle_), data.data() + done, want, &n, nullptr)) {
      return support::fail(failure("write", path_, ::GetLastError()));
    }
    done += n;
  }
  return done;
}

support::Status File::writeAt(std::uint64_t offset, std::span<const char> data) {
  // As readAt: the OVERLAPPED offset says where, and the call waits for the write.
  std::size_t done = 0;
  while (done < data.size()) {
    OVERLAPPED at{};
    std::uint64_t where = offset + done;
    at.Offset = static_cast<DWORD>(where & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(where >> 32);
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    if (!::WriteFile(nativeOf(handle_), data.data() + done, want, &n, &at)) {
      return support::fail(failure("write", path_, ::GetLastError()));
    }
    done += n;
  }
  return {};
}

support::Status File::close() {
  if (handle_ < 0) return {};
  HANDLE h = nativeOf(std::exchange(handle_, -1));
  if (!::CloseHandle(h)) return support::fail(failure("close", path_, ::GetLastError()));
  return {};
}

}  // namespace kestrova::platform
