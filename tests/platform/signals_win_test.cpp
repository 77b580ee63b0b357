#include <gtest/gtest.h>
#include <windows.h>

#include "platform/signals.hpp"

namespace kestrova::platform {
namespace {

// Ctrl+Break and the close, logoff and shutdown events cannot be produced without a real
// console, so their mapping is tested here; Ctrl+C is sent for real in the end-to-end tests.
TEST(ConsoleEvents, MapToInterruptAndTermination) {
  struct Case {
    DWORD event;
    std::optional<StopSignal> signal;
  };
  for (const Case& c :
       {Case{CTRL_C_EVENT, StopSignal::interrupt}, Case{CTRL_BREAK_EVENT, StopSignal::interrupt},
        Case{CTRL_CLOSE_EVENT, StopSignal::termination},
        Case{CTRL_LOGOFF_EVENT, StopSignal::termination},
        Case{CTRL_SHUTDOWN_EVENT, StopSignal::termination}, Case{3, std::nullopt},
        Case{7, std::nullopt}}) {
    EXPECT_EQ(consoleEventSignal(c.event), c.signal) << c.event;
  }
}

}  // namespace
}  // namespace kestrova::platform
