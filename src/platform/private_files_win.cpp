/*
 * Creates folders and files that only the current user, SYSTEM and the Administrators group can
 * reach, and reads files back up to a size limit. OwnerOnly builds the security descriptor that
 * makePrivateFolder and writePrivateFile pass to the create calls. writePrivateFile only ever
 * makes a new file, flushes it before reporting success, and deletes it again on a failed write.
 * publishFile then moves it into place without replacing anything, reporting a taken name as
 * false. readSmallFile treats a missing file as an empty optional rather than an error.
 */
#include <algorithm>
#include <memory>
#include <vector>

#include "platform/private_files.hpp"
#include "platform/win32.hpp"

namespace kestrova::platform {

namespace {

support::Error failure(std::string_view op, const std::string& path, DWORD err) {
  return support::Error(std::string(op) + " " + path + ": " + win::errorText(err));
}

// A security descriptor whose protected DACL is the one a profile folder gives what is made
// in it: full access for the current user, SYSTEM and the Administrators group, and for
// nobody else anything (no inheritance from wherever the folder sits); for a folder,
// inherited by what is made inside it.
class OwnerOnly {
 public:
  support::Status init(bool folder) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
      return support::fail("security: " + win::errorText(::GetLastError()));
    }
    win::Handle owned(token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.resize(size);
    if (size == 0 || !::GetTokenInformation(token, TokenUser, user_.data(), size, &size)) {
      return support::fail("security: " + win::errorText(::GetLastError()));
    }
    // sid points into user_, so user_ must stay unchanged while the ACL is built from it.
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    DWORD systemSize = sizeof system_, adminsSize = sizeof admins_;
    if (!::CreateWellKnownSid(WinLocalSystemSid, nullptr, system_, &systemSize) ||
        !::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins_, &adminsSize)) {
      return support::fail("security: " + win::errorText(::GetLastError()));
    }
    // Room for the ACL header, three ACEs and the three SIDs; a buffer that is too small makes
    // AddAccessAllowedAceEx fail.
    DWORD aclSize = sizeof(ACL) + 3 * sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid) +
                    systemSize + adminsSize;
    acl_.resize(aclSize);
    auto* acl = reinterpret_cast<ACL*>(acl_.data());
    DWORD inherit = folder ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
    if (!::InitializeAcl(acl, aclSize, ACL_REVISION) ||
        !::AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, GENERIC_ALL, sid) ||
        !::AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, GENERIC_ALL, system_) ||
        !::AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, GENERIC_ALL, admins_) ||
        !::InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&sd_, TRUE, acl, FALSE) ||
        !::SetSecurityDescriptorControl(&sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      return support::fail("security: " + win::errorText(::GetLastError()));
    }
    attrs_.nLength = sizeof attrs_;
    // attrs_ points at sd_, which points into acl_, so the object must not be copied or moved
    // after init and must outlive the create call that uses it.
    attrs_.lpSecurityDescriptor = &sd_;
    attrs_.bInheritHandle = FALSE;
    return {};
  }
  SECURITY_ATTRIBUTES* attributes() { return &attrs_; }

 private:
  std::vector<unsigned char> user_;
  alignas(DWORD) unsigned char system_[SECURITY_MAX_SID_SIZE]{};
  alignas(DWORD) unsigned char admins_[SECURITY_MAX_SID_SIZE]{};
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR sd_{};
  SECURITY_ATTRIBUTES attrs_{};
};

}  // namespace

support::Status makePrivateFolder(const std::string& path) {
  std::wstring w = win::widen(path);
  DWORD attrs = ::GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    // An existing folder counts as success, and its permissions are left as they are; an existing
    // file fails with ERROR_DIRECTORY.
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return std::unexpected(failure("mkdir", path, ERROR_DIRECTORY));
  }
  OwnerOnly security;
  if (auto ok = security.init(true); !ok) return ok;
  if (::CreateDirectoryW(w.c_str(), security.attributes())) return {};
  DWORD err = ::GetLastError();
  // Made by someone else in the meantime.
  if (err == ERROR_ALREADY_EXISTS) {
    attrs = ::GetFileAttributesW(w.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return {};
  }
  return std::unexpected(failure("mkdir", path, err));
}

support::Status writePrivateFile(const std::string& path, std::string_view data) {
  OwnerOnly security;
  if (auto ok = security.init(false); !ok) return ok;
  std::wstring w = win::widen(path);
  // CREATE_NEW fails when the path exists, so an existing file is never overwritten.
  win::Handle h(::CreateFileW(w.c_str(), GENERIC_WRITE, 0, security.attributes(), CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return std::unexpected(failure("open", path, ::GetLastError()));
  auto fail = [&](std::string_view op, DWORD err) -> support::Status {
    // The handle closes first, because the file was opened without delete sharing and could not be
    // deleted while still open.
    h.reset();
    ::DeleteFileW(w.c_str());
    return std::unexpected(failure(op, path, err));
  };
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    // Each write is capped at 1 GiB so the count fits in a DWORD: 3 GiB of data goes as three
    // writes, and a short write just advances done by n.
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    if (!::WriteFile(h.get(), data.data() + done, want, &n, nullptr)) {
      return fail("write", ::GetLastError());
    }
    done += n;
  }
  // The data reaches the disk before success is reported.
  if (!::FlushFileBuffers(h.get())) return fail("sync", ::GetLastError());
  h.reset();
  return {};
}

support::Result<bool> publishFile(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is taken.
  if (::MoveFileExW(win::widen(from).c_str(), win::widen(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  DWORD err = ::GetLastError();
  // Both codes mean the target name is taken, which is reported as false rather than as an error.
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return false;
  return std::unexpected(failure("rename", to, err));
}

support::Result<std::optional<std::string>> readSmallFile(const std::string& path,
                                                          std::size_t maxBytes) {
  win::Handle h(::CreateFileW(win::widen(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) {
    DWORD err = ::GetLastError();
    // Only a missing file gives the empty optional; a missing folder on the path is an error.
    if (err == ERROR_FILE_NOT_FOUND) return std::optional<std::string>();
    return std::unexpected(failure("open", path, err));
  }
  std::string out;
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) {
      return std::unexpected(failure("read", path, ::GetLastError()));
    }
    if (n == 0) break;
    // With maxBytes 4096 and a 5000-byte file, the second read brings the total to 5000 and fails;
    // a file of exactly maxBytes is accepted.
    if (out.size() + n > maxBytes) {
      return support::fail("read " + path + ": larger than " + std::to_string(maxBytes) + " bytes");
    }
    out.append(buf, n);
  }
  return std::optional<std::string>(std::move(out));
}

}  // namespace kestrova::platform
