#pragma once

// Shared pieces of the Windows side of the platform layer; only *_win.cpp include this.
// Our code speaks UTF-8 everywhere; these turn text into UTF-16 at the API boundary and
// back, and own the handles the API hands out.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace kestrova::platform::win {

// UTF-8 to UTF-16; bytes that are not UTF-8 become U+FFFD.
std::wstring widen(std::string_view text);
// UTF-16 to UTF-8; lone surrogates become U+FFFD.
std::string narrow(std::wstring_view text);

// The system's text for an error code, English where the system has it, without the
// line break FormatMessage ends it with ("The system cannot find the file specified.").
std::string errorText(DWORD code);
// The same for a code whose texts live in a module's message table (winhttp.dll).
std::string moduleErrorText(const wchar_t* module, DWORD code);

// Starts Winsock once for the process (WSAStartup's result, 0 on success); every use of
// sockets outside Asio calls it first.
int startWinsock();

// A kernel handle, closed when the object goes. Both null and INVALID_HANDLE_VALUE mean
// "nothing".
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset(HANDLE h = nullptr) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// One argument quoted the way the C runtime's command-line parser (and
// CommandLineToArgvW) splits it back: quotes only when needed, backslashes doubled only
// where they precede a quote.
std::wstring quoteArgument(std::wstring_view arg);
// program and args as one command line.
std::wstring commandLine(const std::string& program, const std::vector<std::string>& args);

// The null device, opened inheritable for a child's standard handles.
support::Result<Handle> openNullDevice(DWORD access);

struct StartedProcess {
  Handle process;
  DWORD id = 0;
};

// Starts program with args and the given standard handles. Exactly the handles in
// `inherit` (which must be inheritable) reach the child, whatever else this process
// holds inheritable at that moment: other threads may be starting children too.
support::Result<StartedProcess> startProcess(const std::string& program,
                                             const std::vector<std::string>& args, HANDLE stdIn,
                                             HANDLE stdOut, HANDLE stdErr,
                                             std::vector<HANDLE> inherit);

}  // namespace kestrova::platform::win
