#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/context.hpp"
#include "support/error.hpp"

namespace kestrova::adb {

// What one adb command gave: everything it printed (standard output and standard error in
// the order written) and, when it did not start or did not exit with status 0, the error.
struct RunResult {
  std::string output;
  std::optional<support::Error> error;
};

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

inline constexpr std::size_t kOutputCap = 16384;
inline constexpr std::string_view kOutputTruncated = "\n[Output truncated]";

// A write sink that keeps the first 16 KiB written to it and drops the rest, while still
// accepting every write in full so that the pipe feeding it keeps draining.
struct limitedOutput {
  std::string text;
  bool truncated = false;

  std::size_t Write(std::string_view p);
  std::string String() const;
};

// Classification words of connect and get-state output.
namespace word {
inline constexpr std::string_view unauthorized = "unauthorized";
inline constexpr std::string_view offline = "offline";
inline constexpr std::string_view connected = "connected";
inline constexpr std::string_view failure = "failure";
}  // namespace word

// Reads what connect or get-state printed; the error never changes the word.
std::string_view classifyADB(std::string_view output, const std::optional<support::Error>& error);

// Collapses white space runs to single spaces and cuts the result at 500 bytes + "…".
std::string cleanOutput(std::string_view text);

// The words for a step that the bridge ended at its own deadline: "<step> took too long
// (the Bridge stopped it after 12 seconds)". Whatever the tool printed so far does not
// explain that, so it is not shown.
std::string tookTooLong(std::string_view step, support::Clock::duration limit);

// prefix + ": " + the cleaned output, else + the error text, else the prefix alone.
std::string actionableADBError(std::string_view prefix, std::string_view output,
                               const std::optional<support::Error>& error);

}  // namespace kestrova::adb
