#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/signals.hpp"
#include "platform/win32.hpp"

namespace kestrova::platform {
namespace {

// The queue that holds one signal. The console runs each handler call on a thread of its
// own, so taking a lock here is fine.
std::mutex mu;
std::condition_variable cv;
std::optional<StopSignal> queued;
bool taken = false;

BOOL WINAPI onConsoleEvent(DWORD event) {
  auto signal = consoleEventSignal(event);
  if (!signal) return FALSE;  // not ours: the next handler (the default one) decides
  {
    std::lock_guard lock(mu);
    if (!queued && !taken) queued = signal;  // a full queue drops the signal
  }
  cv.notify_all();
  if (*signal == StopSignal::termination) {
    // Windows ends the process as soon as a handler returns from these events; holding
    // the handler lets the shutdown sequence run for the time the system still allows.
    // The process ends when main returns, with this thread still waiting here.
    ::Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

std::optional<StopSignal> consoleEventSignal(unsigned long event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return StopSignal::interrupt;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return StopSignal::termination;
    default:
      return std::nullopt;
  }
}

void registerStopSignals() {
  static std::once_flag once;
  std::call_once(once, [] { ::SetConsoleCtrlHandler(onConsoleEvent, TRUE); });
}

StopSignal waitForStopSignal() {
  std::unique_lock lock(mu);
  cv.wait(lock, [] { return queued.has_value(); });
  taken = true;
  return *queued;
}

}  // namespace kestrova::platform
