#include "platform/browser.hpp"
#include "platform/win32.hpp"

namespace kestrova::platform {

void openBrowser(const std::string& address) {
  // rundll32 from the system folder by its full path: a bare name would be looked for in
  // the working directory first.
  wchar_t system[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  std::string program = win::narrow(std::wstring_view(system, n)) + "\\rundll32.exe";
  auto in = win::openNullDevice(GENERIC_READ);
  auto out = win::openNullDevice(GENERIC_WRITE);
  if (!in || !out) return;
  // Started and let go: nobody waits for the browser, and a failure is not reported.
  (void)win::startProcess(program, {"url.dll,FileProtocolHandler", address}, in->get(), out->get(),
                          out->get(), {in->get(), out->get()});
}

}  // namespace kestrova::platform
