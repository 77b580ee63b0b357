#include <algorithm>

#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/win32.hpp"

namespace kestrova::platform {

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// The length of the volume part: "C:" or "\\server\share"; 0 when there is none.
std::size_t volumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    return 2;
  }
  if (path.size() >= 3 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2])) {
    // \\server\share: up to the separator after the share name.
    std::size_t server = path.find_first_of("\\/", 2);
    if (server == std::string_view::npos) return path.size();
    std::size_t share = path.find_first_of("\\/", server + 1);
    return share == std::string_view::npos ? path.size() : share;
  }
  return 0;
}

// An absolute path does not depend on the working directory or the current drive:
// "C:\..." or "\\server\share\...". "C:tools" and "\tools" do.
bool isAbsolute(std::string_view path) {
  std::size_t v = volumeLength(path);
  if (v == 0) return false;
  if (path[1] != ':') return true;  // UNC
  return path.size() > v && isSeparator(path[v]);
}

// The extensions PATHEXT lists, lower-cased and each with its dot, as the system's shell
// tries them; its usual value when it is unset.
std::vector<std::string> executableExtensions() {
  std::string list = environmentVariable("PATHEXT").value_or("");
  if (list.empty()) list = ".com;.exe;.bat;.cmd";
  std::vector<std::string> exts;
  std::size_t start = 0;
  for (;;) {
    std::size_t semi = list.find(';', start);
    std::string e = list.substr(start, semi - start);
    if (!e.empty()) {
      for (auto& c : e) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      if (e[0] != '.') e.insert(e.begin(), '.');
      exts.push_back(std::move(e));
    }
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return exts;
}

bool hasExtension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0;
}

}  // namespace

std::optional<std::string> environmentVariable(const std::string& name) {
  std::wstring wname = win::widen(name);
  std::wstring buf(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buf.size()) return win::narrow(std::wstring_view(buf.data(), n));
    buf.resize(n);
  }
}

std::optional<std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    // A full buffer means the name was cut short.
    if (n < buf.size()) return win::narrow(std::wstring_view(buf.data(), n));
    if (buf.size() >= 32768) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> homeFolder() {
  auto home = environmentVariable("USERPROFILE");
  if (!home || home->empty()) return std::nullopt;
  return home;
}

std::optional<std::string> lookPath(std::string_view name, std::string_view searchPath,
                                    const std::vector<std::string>& extensions) {
  if (name.empty() || name.find_first_of("\\/:") != std::string_view::npos) return std::nullopt;
  std::vector<std::string> exts = executableExtensions();
  auto allowed = [&](std::string_view candidate) {
    if (extensions.empty()) return true;
    std::string lower(candidate);
    for (auto& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return std::any_of(extensions.begin(), extensions.end(),
                       [&](const std::string& e) { return lower.ends_with(e); });
  };
  std::size_t start = 0;
  for (;;) {
    std::size_t semi = searchPath.find(';', start);
    std::string entry(searchPath.substr(start, semi - start));
    // The shell allows an entry in quotes ("C:\Program Files\x").
    entry.erase(std::remove(entry.begin(), entry.end(), '"'), entry.end());
    if (isAbsolute(entry)) {
      std::string base = joinPath(entry, std::string(name));
      // A name that already carries an extension is tried as it is first.
      if (hasExtension(name) && allowed(base) && isFile(base)) return base;
      for (const auto& e : exts) {
        if (allowed(e) && isFile(base + e)) return base + e;
      }
    }
    if (semi == std::string_view::npos) return std::nullopt;
    start = semi + 1;
  }
}

bool isFile(const std::string& path) {
  // Opening the path (with no access asked for) follows links, as the attributes of the
  // path itself would not; backup semantics let it open folders too.
  std::wstring w = win::widen(path);
  win::Handle h(::CreateFileW(w.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return false;
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Windows has no execute bit: a program is any file, and its extension decides how the
// system runs it.
bool isExecutableFile(const std::string& path) { return isFile(path); }

std::vector<std::string> listFolder(const std::string& dir) {
  std::vector<std::string> names;
  std::wstring pattern = win::widen(joinPath(dir, "*"));
  WIN32_FIND_DATAW data;
  HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    std::wstring_view name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    names.push_back(win::narrow(name));
  } while (::FindNextFileW(h, &data));
  ::FindClose(h);
  std::sort(names.begin(), names.end());
  return names;
}

std::string parentFolder(const std::string& path) {
  std::size_t vol = volumeLength(path);
  std::size_t last = path.find_last_of("\\/");
  if (last == std::string::npos || last < vol) {
    return vol > 0 ? path.substr(0, vol) + "." : ".";
  }
  std::size_t end = last;
  while (end > vol && isSeparator(path[end - 1])) --end;
  // Only the root is left: the parent is the root itself.
  if (end == vol) return path.substr(0, vol) + path[vol];
  return path.substr(0, end);
}

AdbLayout adbLayout() {
  return AdbLayout{
      .programName = "adb.exe", .needsLibraries = true, .programExtensions = {".exe", ".com"}};
}

}  // namespace kestrova::platform
