#pragma once

// Reading a service's answer: what it printed until it closed the stream, kept bounded.

#include <string>

#include "adb/client/connection.hpp"
#include "adb/engine.hpp"
#include "support/context.hpp"

namespace kestrova::adb::client {

// How much of what a service printed is kept: its last 64 KiB, where the package
// manager's verdict stands.
inline constexpr std::size_t kAnswerTail = 64 * 1024;

// Reads the stream to its end into answer (its last kAnswerTail bytes).
support::Status readToEnd(const support::Context& ctx, Stream& stream, std::string& answer);

// The package manager's answer as a run result: an error unless it holds its success line.
RunResult judged(std::string answer);

}  // namespace kestrova::adb::client
