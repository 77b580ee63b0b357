#pragma once

// Runs Google's adb tool, one command line at a time, and reads what it prints.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adb/output.hpp"
#include "support/context.hpp"
#include "support/error.hpp"

namespace kestrova::adb::tool {

// Runs adb command lines; the connect-and-install sequence talks to adb only through this,
// so tests can script the device's answers.
class adbRunner {
 public:
  virtual ~adbRunner() = default;
  // Never throws: every failure comes back as the error beside the output collected.
  virtual RunResult run(const support::Context& ctx, const std::vector<std::string>& args) = 0;
};

// How much of a command's output the real runner keeps: its last 64 KiB.
inline constexpr std::size_t kCommandTail = 64 * 1024;

// The real runner: starts the adb executable at path as a child process under ctx, and
// keeps the last kCommandTail bytes of what it printed.
class commandADB : public adbRunner {
 public:
  explicit commandADB(std::string adbPath) : path(std::move(adbPath)) {}
  RunResult run(const support::Context& ctx, const std::vector<std::string>& args) override;

  std::string path;
};

// The steps that tookTooLong names.
inline constexpr std::string_view kStartingServerStep = "starting the ADB server";
inline constexpr std::string_view kConnectingStep = "connecting to ";

// Classification words of connect and get-state output.
namespace word {
inline constexpr std::string_view unauthorized = "unauthorized";
inline constexpr std::string_view offline = "offline";
inline constexpr std::string_view connected = "connected";
inline constexpr std::string_view failure = "failure";
}  // namespace word

// Reads what connect or get-state printed; the error never changes the word.
std::string_view classifyADB(std::string_view output, const std::optional<support::Error>& error);

// The words for a step that the bridge ended at its own deadline: "<step> took too long
// (the Bridge stopped it after 12 seconds)". Whatever the tool printed so far does not
// explain that, so it is not shown.
std::string tookTooLong(std::string_view step, support::Clock::duration limit);

// prefix + ": " + the cleaned output, else + the error text, else the prefix alone.
std::string actionableADBError(std::string_view prefix, std::string_view output,
                               const std::optional<support::Error>& error);

}  // namespace kestrova::adb::tool
