#pragma once

#include <optional>

namespace kestrova::platform {

enum class StopSignal { interrupt, termination };

// Registers for the interrupt and termination signals (SIGINT; SIGTERM and SIGHUP on
// POSIX; console control events on Windows). From then on they no longer end the process:
// they go to a queue that holds one signal, and waitForStopSignal() reads the first.
void registerStopSignals();
StopSignal waitForStopSignal();

// How a Windows console control event maps to a stop signal: Ctrl+C and Ctrl+Break
// interrupt; closing the console, logging off and shutting down terminate. Other values
// are not stop signals. Used by the Windows side only.
std::optional<StopSignal> consoleEventSignal(unsigned long event);

}  // namespace kestrova::platform
