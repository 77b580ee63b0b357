/*
 * Converts text between the program's UTF-8 and the UTF-16 of Windows calls, turns error codes
 * into sentences, and starts child processes. widen and narrow sit under everything else here:
 * errorText and moduleErrorText both rely on formatMessage and narrow, and commandLine relies on
 * quoteArgument and widen. startProcess builds a command line with commandLine and reports
 * failures through errorText. It hands the child only the handles in its list, such as the
 * inheritable null device from openNullDevice.
 */
#include <memory>

#include "platform/win32.hpp"

namespace kestrova::platform::win {

std::wstring widen(std::string_view text) {
  // An empty input returns at once, so the size query never runs on zero characters.
  if (text.empty()) return {};
  // The first call only measures the output; the second fills a string of exactly that size.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  // Same two-call pattern as widen: measure, then convert into a string of that length.
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

namespace {

// The caller passes FROM_SYSTEM or FROM_HMODULE. The buffer is allocated by FormatMessageW, which
// is why buf's address is cast and LocalFree releases it.
std::string formatMessage(DWORD flags, const void* source, DWORD code) {
  flags |= FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
  // US English is tried first, then language 0, which lets the system pick. If both give nothing,
  // or only whitespace, the result is empty.
  for (DWORD lang : {static_cast<DWORD>(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)), DWORD{0}}) {
    wchar_t* buf = nullptr;
    DWORD n =
        ::FormatMessageW(flags, source, code, lang, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    if (n == 0) continue;
    std::unique_ptr<wchar_t, decltype(&::LocalFree)> owned(buf, &::LocalFree);
    std::wstring_view text(buf, n);
    // Strips the trailing line break and spaces, e.g. "...specified.\r\n" ends at the period.
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
      text.remove_suffix(1);
    }
    if (!text.empty()) return narrow(text);
  }
  return {};
}

}  // namespace

std::string errorText(DWORD code) {
  std::string text = formatMessage(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code);
  // A code with no text reads as "Windows error " followed by the code in decimal.
  return text.empty() ? "Windows error " + std::to_string(code) : text;
}

std::string moduleErrorText(const wchar_t* module, DWORD code) {
  // GetModuleHandleW finds only a module already loaded; an unloaded one falls back to the
  // system's text.
  HMODULE h = ::GetModuleHandleW(module);
  std::string text = h != nullptr ? formatMessage(FORMAT_MESSAGE_FROM_HMODULE, h, code) : "";
  return text.empty() ? errorText(code) : text;
}

std::wstring quoteArgument(std::wstring_view arg) {
  // An argument with no whitespace or quote passes unchanged, backslashes and all. An empty one
  // goes on to become "".
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(arg);
  }
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them; before one, each is doubled and
    // the quote itself escaped.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  // The closing quote follows: the backslashes in front of it are doubled too.
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

std::wstring commandLine(const std::string& program, const std::vector<std::string>& args) {
  // The program is quoted like any argument, and each argument follows after one space.
  std::wstring line = quoteArgument(widen(program));
  for (const auto& a : args) {
    line += L' ';
    line += quoteArgument(widen(a));
  }
  return line;
}

support::Result<Handle> openNullDevice(DWORD access) {
  // bInheritHandle TRUE makes the handle inheritable, as startProcess requires of the handles it
  // passes on.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle h(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                         nullptr));
  if (!h.valid()) return support::fail("open NUL: " + errorText(::GetLastError()));
  return h;
}

support::Result<StartedProcess> startProcess(const std::string& program,
                                             const std::vector<std::string>& args, HANDLE stdIn,
                                             HANDLE stdOut, HANDLE stdErr,
                                             std::vector<HANDLE> inherit) {
  auto failed = [&program](DWORD err) {
    return support::fail("could not run " + program + ": " + errorText(err),
                         support::ErrorKind::cannotRun);
  };
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return failed(::GetLastError());
  // Declared after storage, so the list is deleted before its memory is freed.
  std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>,
                  decltype(&::DeleteProcThreadAttributeList)>
      attrsOwner(attrs, &::DeleteProcThreadAttributeList);
  // The list may name a handle once only.
  std::vector<HANDLE> unique;
  for (HANDLE h : inherit) {
    if (std::find(unique.begin(), unique.end(), h) == unique.end()) unique.push_back(h);
  }
  // unique outlives CreateProcessW below, since the attribute points at its data.
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, unique.data(),
                                   unique.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return failed(::GetLastError());
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = stdIn;
  si.StartupInfo.hStdOutput = stdOut;
  si.StartupInfo.hStdError = stdErr;
  si.lpAttributeList = attrs;

  std::wstring app = widen(program);
  std::wstring line = commandLine(program, args);
  PROCESS_INFORMATION pi{};
  // app is passed as the application name, so no search path is used. The command line goes as
  // line.data() because CreateProcessW may write into it.
  if (!::CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE,
                        EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                        &si.StartupInfo, &pi)) {
    return failed(::GetLastError());
  }
  ::CloseHandle(pi.hThread);
  return StartedProcess{Handle(pi.hProcess), pi.dwProcessId};
}

}  // namespace kestrova::platform::win
