#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "adb/engine.hpp"
#include "adb/tool/runner.hpp"
#include "support/context.hpp"

namespace kestrova::adb::tool {

// The time limits of the sequence; tests shorten the polling window and the pause.
struct InstallTimings {
  support::Clock::duration startServer = std::chrono::seconds(10);
  support::Clock::duration connect = std::chrono::seconds(12);
  support::Clock::duration getState = std::chrono::seconds(4);
  // Taken after the connect step and tested only after each get-state.
  support::Clock::duration pollWindow = std::chrono::seconds(30);
  support::Clock::duration pause = std::chrono::seconds(1);
  support::Clock::duration install = std::chrono::minutes(5);
  // Each question the check before the install asks the TV's shell.
  support::Clock::duration query = std::chrono::seconds(20);
};

// Starts the adb server, connects to target, waits for the device to come online and be
// authorised, runs the report's check through `adb shell`, then installs apkPath with
// replacement. Each command runs under a deadline that is a child of ctx. Never fails any
// other way than through the returned outcome.
service::Outcome connectAndInstall(const support::Context& ctx, adbRunner& runner,
                                   const Target& target, const std::string& apkPath,
                                   const InstallReport& report, const InstallTimings& timings = {});
// The install command after `-s ADDRESS`, or the outcome that ends the install before it.
using InstallArgs = std::expected<std::vector<std::string>, service::Outcome>;
// Called once the check passed: a split app's pieces depend on what the TV said.
using PrepareInstall = std::function<InstallArgs()>;
// The same sequence with another install command (install-multiple -r with the pieces of
// a split app), prepared once the TV is connected and checked.
service::Outcome connectAndRunInstall(const support::Context& ctx, adbRunner& runner,
                                      const Target& target, const PrepareInstall& prepare,
                                      const InstallReport& report,
                                      const InstallTimings& timings = {});

// What a failed `adb connect` says went wrong, read from what it printed.
support::ErrorKind connectFailureKind(const RunResult& connected);

}  // namespace kestrova::adb::tool
