#pragma once

namespace kestrova::platform {

enum class StopSignal { interrupt, termination };

// Registers for the interrupt and termination signals (SIGINT; SIGTERM and SIGHUP on
// POSIX; console control events on Windows). From then on they no longer end the process:
// they go to a queue that holds one signal, and waitForStopSignal() reads the first.
void registerStopSignals();
StopSignal waitForStopSignal();

}  // namespace kestrova::platform
