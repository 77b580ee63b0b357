#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "adb/runner.hpp"
#include "support/context.hpp"

namespace kestrova::adb {

// The time limits of the sequence; tests shorten the polling window and the pause.
struct InstallTimings {
  support::Clock::duration startServer = std::chrono::seconds(10);
  support::Clock::duration connect = std::chrono::seconds(12);
  support::Clock::duration getState = std::chrono::seconds(4);
  // Taken after the connect step and tested only after each get-state.
  support::Clock::duration pollWindow = std::chrono::seconds(30);
  support::Clock::duration pause = std::chrono::seconds(1);
  support::Clock::duration install = std::chrono::minutes(5);
};

// Called synchronously at each stage with a state word and its message.
using ProgressFn = std::function<void(std::string_view state, std::string_view message)>;

struct InstallOutcome {
  std::string state;
  std::string message;
};

// Starts the adb server, connects to target, waits for the device to come online and be
// authorised, then installs apkPath with replacement. Each command runs under a deadline
// that is a child of ctx. Never fails any other way than through the returned pair.
InstallOutcome connectAndInstall(const support::Context& ctx, adbRunner& runner,
                                 const std::string& target, const std::string& apkPath,
                                 const ProgressFn& progress, const InstallTimings& timings = {});

// Turns what an install printed, and whether it failed, into the operation's outcome.
InstallOutcome judgeInstall(const RunResult& installed);

}  // namespace kestrova::adb
