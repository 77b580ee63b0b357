#pragma once

#include <chrono>
#include <string>

#include "adb/engine.hpp"
#include "support/context.hpp"

namespace kestrova::adb::tool {

// The time limits of one shell run; tests shorten them.
struct ShellTimings {
  support::Clock::duration startServer = std::chrono::seconds(10);
  support::Clock::duration connect = std::chrono::seconds(12);
  support::Clock::duration getState = std::chrono::seconds(8);
  support::Clock::duration shell = std::chrono::seconds(30);
};

// Starts the server, connects, checks the device once, then runs command (one argument)
// in the device's shell with its output capped at 16 KiB. The output is empty unless the
// shell step ran.
RunResult runADBShell(const support::Context& ctx, const std::string& adbPath, const Target& target,
                      const std::string& command, const ShellTimings& timings = {});

}  // namespace kestrova::adb::tool
