#pragma once

// What both engines give back of a command, and the output rules they share.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace kestrova::adb {

// What one command gave: everything it printed (standard output and standard error in
// the order written) and, when it did not start or did not end well, the error.
struct RunResult {
  std::string output;
  std::optional<support::Error> error;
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

// Collapses white space runs to single spaces and cuts the result at 500 bytes + "…".
std::string cleanOutput(std::string_view text);

}  // namespace kestrova::adb
